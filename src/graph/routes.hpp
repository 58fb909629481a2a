#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/error.hpp"
#include "support/json.hpp"

namespace tolvek {

enum class RouteKind { Page, Api };
enum class RouteRuntime { Node, Edge, Static };

/// "Page" or "Api", as listings show the kind.
std::string_view display_name(RouteKind kind);
/// "page" or "api", as JSON writes the kind.
std::string_view json_name(RouteKind kind);
/// "node", "edge" or "static".
std::string_view json_name(RouteRuntime runtime);
/// "Node", "Edge" or "Static", as developer-facing forms name the runtime.
std::string_view display_name(RouteRuntime runtime);

/// One page or API route found under the application directory.
struct RouteEntry {
  std::string id;                           // app/blog/[slug]/page
  std::string path;                         // /blog/:slug
  RouteKind kind;
  std::filesystem::path file;               // the application directory joined with the file's relative path
  std::vector<std::string> layout_chain;    // layout route ids, outermost first
  std::vector<std::string> server_modules;  // existing server.ts, server.js, action.ts, action.js
  std::vector<std::string> client_modules;  // client.tsx when it exists
  RouteRuntime runtime = RouteRuntime::Node;

  friend bool operator==(const RouteEntry&, const RouteEntry&) = default;
};

struct RouteManifest {
  std::filesystem::path app_dir;  // exactly as passed to discovery
  std::vector<RouteEntry> routes; // sorted by path, then id
};

/// Walks `app_dir` (never following symbolic links) and returns every page.tsx, page.jsx,
/// route.ts and route.js as a route, sorted by URL pattern then id. Fails with TOL1001 when
/// `app_dir` cannot be read, TOL1002 for a bracketed folder name that is not a valid dynamic
/// segment, TOL1003 when two routes of one kind share a URL pattern. Unreadable entries and
/// entries vanishing during the walk are skipped.
std::expected<RouteManifest, TolvekError> discover_routes(std::filesystem::path app_dir);

/// How many times `discover_routes` has run in this process: tests and benchmarks read it to
/// tell that a server serves from what it already knows.
std::uint64_t route_discoveries();

/// The route id of `file`: "app/" and its path relative to `app_dir` without extension,
/// components joined by "/" (the prefix is "app/" whatever the directory is called).
std::string route_id(const std::filesystem::path& app_dir, const std::filesystem::path& file);

/// The text of dir/name in a one-element list when something exists there, else an empty list.
std::vector<std::string> sibling_module(const std::filesystem::path& dir, std::string_view name);

/// `sibling_module` for each name, concatenated in the order of the names.
std::vector<std::string> sibling_modules(const std::filesystem::path& dir,
                                         std::span<const std::string_view> names);

/// The route object of manifests and `trace`, keys in declaration order.
/// Fails with "path contains invalid UTF-8 characters" when the file path is not UTF-8.
std::expected<ordered_json, JsonError> to_json(const RouteEntry& route);

/// {"appDir", "routes"}; fails like the route object.
std::expected<ordered_json, JsonError> to_json(const RouteManifest& manifest);

}  // namespace tolvek
