/*
 * Checks that development and production see the same routes. Routes are discovered in root/app
 * and in the built root/.tolvek/server/app. Each route is turned into a ParityRoute whose paths
 * are relative to its own side's application directory, so the two trees' different locations
 * never count as a difference. parity_side keys the routes by kind and pattern in an ordered map.
 * compare_parity walks both maps and collects passes and failure messages. test_parity runs the
 * build, discovers both trees, compares them, and prints PASS lines on standard output and FAIL
 * lines on standard error.
 */
#include "cli/parity_command.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "support/debug_quote.hpp"
#include "support/files.hpp"
#include "support/utf8.hpp"

namespace tolvek {
namespace {

namespace fs = std::filesystem;

// Joins the debug-quoted texts with ", " inside brackets; an empty list gives "[]".
std::string debug_list(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_quote(texts[i]);
  }
  return out + "]";
}

// Keeps the input order, so module lists compare position by position.
std::vector<std::string> normalize_all(const fs::path& dir, const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const std::string& path : paths) out.push_back(normalize_route_path(dir, path));
  return out;
}

// Writes the bytes exactly as they are: no format string is interpreted and no newline is added.
void print(std::FILE* stream, const std::string& text) { std::fwrite(text.data(), 1, text.size(), stream); }

}  // namespace

std::string debug_text(const ParityRoute& route) {
  // The doubled braces are fmt's escape for literal "{" and "}".
  return fmt::format("ParityRoute {{ file: {}, layout_chain: {}, server_modules: {}, client_modules: {}, runtime: {} }}",
                     debug_quote(route.file), debug_list(route.layout_chain), debug_list(route.server_modules),
                     debug_list(route.client_modules), debug_quote(route.runtime));
}

std::string normalize_route_path(const fs::path& dir, const fs::path& path) {
  // When `dir` is not a leading part of `path` by components, the whole path is kept. For example,
  // dir "app" and path "/srv/./x/../y.ts" gives "srv/x/y.ts" once the root, "." and ".." are
  // dropped.
  const fs::path rest = strip_path_prefix(path, dir).value_or(path);
  std::string out;
  for (const fs::path& component : rest) {
    const std::string& name = component.native();
    // Only names count: the root, ".", ".." and the empty name after a trailing slash do not.
    if (name.empty() || name == "/" || name == "." || name == "..") continue;
    // Invalid UTF-8 bytes become U+FFFD, so every result is valid text for the reports.
    std::string text = lossy_utf8(name);
    // A backslash inside a name becomes a separator, so "a\b.ts" and "a/b.ts" compare equal.
    std::ranges::replace(text, '\\', '/');
    if (!out.empty()) out += '/';
    out += text;
  }
  return out;
}

// layout_chain is copied unchanged, because it holds route ids rather than file paths.
ParityRoute parity_route(const RouteManifest& manifest, const RouteEntry& route) {
  return ParityRoute{
      .file = normalize_route_path(manifest.app_dir, route.file),
      .layout_chain = route.layout_chain,
      .server_modules = normalize_all(manifest.app_dir, route.server_modules),
      .client_modules = normalize_all(manifest.app_dir, route.client_modules),
      .runtime = std::string(display_name(route.runtime)),
  };
}

ParitySide parity_side(const RouteManifest& manifest) {
  ParitySide side;
  for (const RouteEntry& route : manifest.routes) {
    // insert_or_assign lets a later route with the same key replace the earlier one, as in "Page
    // /blog/:slug".
    side.insert_or_assign(fmt::format("{} {}", display_name(route.kind), route.path), parity_route(manifest, route));
  }
  return side;
}

ParityComparison compare_parity(const ParitySide& dev, const ParitySide& prod) {
  ParityComparison comparison;
  // The first pass reports every dev key as passed, mismatched or missing from production.
  for (const auto& [key, dev_route] : dev) {
    const auto found = prod.find(key);
    if (found == prod.end()) {
      comparison.failures.push_back(fmt::format("{} exists in dev but not production", key));
    } else if (found->second == dev_route) {
      comparison.passed.push_back(key);
    } else {
      comparison.failures.push_back(fmt::format("{} mismatch\n  dev:  {}\n  prod: {}", key, debug_text(dev_route),
                                                debug_text(found->second)));
    }
  }
  // The second pass reports only keys absent from dev, so no key is reported twice.
  for (const auto& [key, prod_route] : prod) {
    if (!dev.contains(key)) comparison.failures.push_back(fmt::format("{} exists in production but not dev", key));
  }
  return comparison;
}

std::expected<void, CommandError> test_parity(ProjectArgs args, const BuildStep& build_step) {
  // Building first makes the production tree current; a build failure is returned unchanged,
  // before any discovery.
  if (auto built = build_step(BuildArgs{args.root, BuildTarget::Node}); !built) return built;
  auto dev = discover_routes(args.root / "app");
  if (!dev) return std::unexpected(CommandError(dev.error()));
  auto prod = discover_routes(args.root / ".tolvek" / "server" / "app");
  if (!prod) return std::unexpected(CommandError(prod.error()));

  const ParitySide dev_side = parity_side(*dev);
  const ParityComparison comparison = compare_parity(dev_side, parity_side(*prod));
  // Matches go out first, at once; failures are collected and follow them on standard error.
  std::string passed;
  for (const std::string& key : comparison.passed) passed += fmt::format("PASS {} dev/prod match\n", key);
  // All passes are printed in one write, before any failure.
  print(stdout, passed);
  if (comparison.failures.empty()) {
    // With no failures, every dev key matched and production has no extra key, so the size of
    // dev_side is the number of routes that passed.
    print(stdout, fmt::format("Parity passed for {} routes\n", dev_side.size()));
    return {};
  }
  // Standard output may be buffered while standard error is not, so flushing here keeps the PASS
  // lines ahead of the FAIL lines on a shared terminal.
  std::fflush(stdout);
  std::string failed;
  for (const std::string& failure : comparison.failures) failed += "FAIL " + failure + "\n";
  print(stderr, failed);
  // The error carries only a summary, because the details are already on standard error.
  return std::unexpected(CommandError("dev/prod parity failed"));
}

}  // namespace tolvek
