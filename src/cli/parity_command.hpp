#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "cli/build_step.hpp"
#include "cli/cli.hpp"
#include "cli/command_error.hpp"
#include "graph/routes.hpp"

namespace tolvek {

/// A route as development and production must agree on it, free of where the application lies.
struct ParityRoute {
  std::string file;                         // relative to the side's application directory
  std::vector<std::string> layout_chain;    // layout route ids, as discovered
  std::vector<std::string> server_modules;  // each relative to the application directory
  std::vector<std::string> client_modules;  // likewise
  std::string runtime;                      // "Node", "Edge" or "Static"

  friend bool operator==(const ParityRoute&, const ParityRoute&) = default;
};

/// The one-line developer form of mismatch reports: `ParityRoute { file: "...", layout_chain:
/// ["..."], server_modules: [...], client_modules: [...], runtime: "Node" }`, every text
/// debug-quoted.
std::string debug_text(const ParityRoute& route);

/// `path` relative to `dir` when `dir` is its leading part (compared component by component),
/// else all of it; only its name components, lossy UTF-8, backslashes made "/", joined by "/".
std::string normalize_route_path(const std::filesystem::path& dir, const std::filesystem::path& path);

/// The comparable form of `route`, normalized against the manifest's application directory.
ParityRoute parity_route(const RouteManifest& manifest, const RouteEntry& route);

/// One side of the comparison: "{kind} {pattern}" ("Page /blog/:slug") to the route, ordered by
/// bytes; of two routes with one key the later in discovery order stays.
using ParitySide = std::map<std::string, ParityRoute>;

/// Every route of `manifest` under its key.
ParitySide parity_side(const RouteManifest& manifest);

/// The outcome of comparing the two sides.
struct ParityComparison {
  std::vector<std::string> passed;    // keys equal on both sides, in key order
  std::vector<std::string> failures;  // the messages, in the order they are found
};

/// Walks `dev` in key order (equal: passed; different: "{key} mismatch\n  dev:  {dev}\n  prod: {prod}";
/// absent: "{key} exists in dev but not production"), then `prod` in key order for keys absent
/// from `dev` ("{key} exists in production but not dev").
ParityComparison compare_parity(const ParitySide& dev, const ParitySide& prod);

/// `tolvek test:parity`: runs `build_step` for the node target, discovers root/app and
/// root/.tolvek/server/app, prints "PASS {key} dev/prod match" per matching route and then
/// "Parity passed for {n} routes" on standard output; when anything differs, prints each
/// failure as "FAIL {message}" on standard error after the PASS lines and fails with
/// "dev/prod parity failed". A build or discovery failure is returned before any comparison.
std::expected<void, CommandError> test_parity(ProjectArgs args, const BuildStep& build_step);

}  // namespace tolvek
