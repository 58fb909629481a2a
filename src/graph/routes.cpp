/*
 * Builds the route manifest by walking the application directory. Each directory's folder names
 * become a URL pattern and an id prefix, and each page or route file in it becomes a RouteEntry
 * carrying its layout chain and the neighbour modules found beside it. After the walk the entries
 * are sorted by pattern bytes then id, the manifest order, and the whole result is rejected when
 * two entries share both pattern and kind. Errors come back as diagnostics through std::expected.
 * The file also names kinds and runtimes for display and JSON, serialises entries, and counts
 * discover_routes calls in a process-wide atomic.
 */
#include "graph/routes.hpp"

#include <algorithm>
#include <atomic>
#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <utility>

#include "support/files.hpp"
#include "support/utf8.hpp"
#include "support/walk.hpp"

namespace tolvek {
namespace {

namespace fs = std::filesystem;

Diagnostic app_dir_not_found(const fs::path& app_dir) {
  return Diagnostic::new_("TOL1001", "App directory was not found")
      .explain("Tolvek expects an app directory with page.tsx or route.ts files.")
      .at_file(app_dir)
      .suggest("Create app/page.tsx or set appDir in tolvek.config.ts.");
}

Diagnostic invalid_segment() {
  return Diagnostic::new_("TOL1002", "Invalid dynamic route segment")
      .explain("Dynamic route segments must use [name], [...name], or [[name]].")
      .suggest("Rename the route folder to a valid dynamic segment.");
}

// Receives the colliding patterns from a std::set, so they arrive sorted and without repeats.
Diagnostic duplicate_routes(std::vector<std::string> paths) {
  return Diagnostic::new_("TOL1003", "Duplicate route paths")
      .explain("Two or more route files resolve to the same URL path and route kind.")
      .suggest("Rename one of the route directories or move it into a route group.")
      .with_routes(std::move(paths));
}

// Only these four exact names make a route file; "page.ts" or "Page.tsx" do not.
std::optional<RouteKind> classify(std::string_view name) {
  if (name == "page.tsx" || name == "page.jsx") return RouteKind::Page;
  if (name == "route.ts" || name == "route.js") return RouteKind::Api;
  return std::nullopt;
}

// The URL segment a folder name contributes: nothing for slots and groups, the parameter forms
// for bracketed names, the name itself otherwise. An unbalanced bracket is an error (nullopt).
std::optional<std::optional<std::string>> segment_for(const std::string& name) {
  using Segment = std::optional<std::string>;
  // "@modal" and "(shop)" add nothing, "[[lang]]" gives ":lang?", "[...slug]" gives "*slug",
  // "[id]" gives ":id", and "blog" stays "blog". The double-bracket and spread checks must run
  // before the single-bracket one, which would otherwise turn "[[lang]]" into ":[lang]" and
  // "[...slug]" into ":...slug".
  const std::string_view n = name;
  if (n.starts_with("@")) return Segment{};
  if (n.starts_with("(") && n.ends_with(")")) return Segment{};
  if (n.size() >= 4 && n.starts_with("[[") && n.ends_with("]]")) {
    return Segment{":" + std::string(n.substr(2, n.size() - 4)) + "?"};
  }
  if (n.size() >= 5 && n.starts_with("[...") && n.ends_with("]")) {
    return Segment{"*" + std::string(n.substr(4, n.size() - 5))};
  }
  if (n.size() >= 2 && n.starts_with("[") && n.ends_with("]")) {
    return Segment{":" + std::string(n.substr(1, n.size() - 2))};
  }
  // Any other name holding a bracket, such as "[id" or "a]b", is malformed and fails the whole
  // pattern.
  if (n.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  return Segment{name};
}

// The URL pattern of a route whose folder names (relative to the application directory) are
// `names`, or nullopt when one of them is an invalid dynamic segment.
std::optional<std::string> url_pattern(std::span<const std::string> names) {
  std::string pattern;
  for (const std::string& raw : names) {
    // Folder names are converted lossily to UTF-8 before inspection, so the pattern is text even
    // for undecodable names.
    const auto segment = segment_for(lossy_utf8(raw));
    if (!segment) return std::nullopt;
    if (*segment) pattern += "/" + **segment;
  }
  // A route in the application directory itself, or under only groups and slots, has no segments
  // and gets "/". For example, {"(shop)", "[id]"} gives "/:id".
  return pattern.empty() ? "/" : pattern;
}

// The route id from the relative folder names and the file name.
std::string id_from(std::span<const std::string> names, const fs::path& file_name) {
  // Uses the raw folder names, not their URL segments, so ids keep brackets and groups. For
  // example, {"blog", "[slug]"} with "page.tsx" gives "app/blog/[slug]/page".
  std::string id = "app";
  auto add = [&id](std::string text) {
    // Backslashes become slashes, so ids look the same on every platform.
    std::replace(text.begin(), text.end(), '\\', '/');
    id += "/" + text;
  };
  for (const std::string& name : names) add(lossy_utf8(name));
  // The file name loses its extension, so "page.tsx" and "page.jsx" both contribute "page".
  add(lossy_path(fs::path(file_name).replace_extension()));
  return id;
}

// The neighbour files that discovery looks for, in the order their flags are kept.
constexpr std::array<std::string_view, 6> kNeighbours = {"layout.tsx", "server.ts", "server.js",
                                                         "action.ts",  "action.js", "client.tsx"};
// Bit i of the flags stands for kNeighbours[i]: layout.tsx is index 0 and client.tsx is index 5,
// so these constants must follow the array order.
constexpr std::uint8_t kLayout = 1;
constexpr std::uint8_t kClient = 1 << 5;

// Which neighbour files exist in a directory, read from its listing. A listed symbolic link
// counts only when it resolves, as a metadata lookup following links would say.
std::uint8_t neighbour_flags(const fs::path& dir, std::span<const DirEntry> entries) {
  std::uint8_t flags = 0;
  for (const DirEntry& entry : entries) {
    for (std::size_t i = 0; i < kNeighbours.size(); ++i) {
      if (entry.name != kNeighbours[i]) continue;
      // Non-link entries count from the listing alone, while a symbolic link costs an existence
      // check on its path, so a dangling link is ignored.
      if (entry.type != EntryType::Symlink || path_exists(dir / entry.name)) flags |= 1 << i;
    }
  }
  return flags;
}

}  // namespace

std::string_view display_name(RouteKind kind) { return kind == RouteKind::Page ? "Page" : "Api"; }

std::string_view json_name(RouteKind kind) { return kind == RouteKind::Page ? "page" : "api"; }

std::string_view json_name(RouteRuntime runtime) {
  switch (runtime) {
    case RouteRuntime::Node: return "node";
    case RouteRuntime::Edge: return "edge";
    case RouteRuntime::Static: return "static";
  }
  // Reached only for a value outside the enumerators, which falls back to "node".
  return "node";
}

std::string_view display_name(RouteRuntime runtime) {
  switch (runtime) {
    case RouteRuntime::Node: return "Node";
    case RouteRuntime::Edge: return "Edge";
    case RouteRuntime::Static: return "Static";
  }
  return "Node";
}

std::string route_id(const fs::path& app_dir, const fs::path& file) {
  // A file outside app_dir is used as given. The loop below drops empty, ".", "..", root-name and
  // root-directory parts, so an absolute path contributes only its folder names.
  const fs::path relative = strip_path_prefix(file, app_dir).value_or(file);
  std::vector<std::string> names;
  for (const fs::path& part : relative.parent_path()) {
    if (part.empty() || part == "." || part == ".." || part == relative.root_name() ||
        part == relative.root_directory()) {
      continue;
    }
    names.push_back(part.native());
  }
  return id_from(names, relative.filename());
}

// The result has zero or one element, so callers can append it without checking existence
// themselves.
std::vector<std::string> sibling_module(const fs::path& dir, std::string_view name) {
  const fs::path path = dir / name;
  if (!path_exists(path)) return {};
  return {lossy_path(path)};
}

std::vector<std::string> sibling_modules(const fs::path& dir,
                                         std::span<const std::string_view> names) {
  std::vector<std::string> out;
  for (const std::string_view name : names) {
    for (std::string& module : sibling_module(dir, name)) out.push_back(std::move(module));
  }
  return out;
}

namespace {
// Relaxed ordering suffices because the counter only counts calls and no other data is published
// through it.
std::atomic<std::uint64_t> discoveries{0};
}  // namespace

std::uint64_t route_discoveries() { return discoveries.load(std::memory_order_relaxed); }

std::expected<RouteManifest, TolvekError> discover_routes(fs::path app_dir) {
  discoveries.fetch_add(1, std::memory_order_relaxed);
  if (!path_exists(app_dir)) return std::unexpected(app_dir_not_found(app_dir));

  RouteManifest manifest{app_dir, {}};
  // The layout id of each directory on the current branch that has a layout, computed once per
  // directory rather than for every route below it.
  std::vector<std::optional<std::string>> layout_by_depth;
  // The walk callback cannot return an error, so a bad folder name sets this flag instead. Later
  // callbacks return at once, and the error is reported after the walk.
  bool invalid = false;

  walk_directories(app_dir, [&](const fs::path& dir, std::span<const std::string> names,
                                std::span<const DirEntry> entries) {
    if (invalid) return;
    const std::uint8_t flags = neighbour_flags(dir, entries);
    // Resizing to this depth plus one drops layout ids of deeper directories left from an earlier
    // callback. The slot at this depth is overwritten next, so only the entries above this depth
    // carry over.
    layout_by_depth.resize(names.size() + 1);
    layout_by_depth[names.size()] =
        flags & kLayout ? std::optional(id_from(names, "layout.tsx")) : std::nullopt;

    // Filled lazily by the first route file, so a directory with no route files never has its
    // folder names checked. A malformed folder name therefore only fails discovery when a route
    // file lies in or below it.
    std::optional<std::string> pattern;  // computed once per directory that holds routes
    for (const DirEntry& entry : entries) {
      if (entry.type != EntryType::File) continue;
      const auto kind = classify(entry.name);  // the route file names are ASCII: no decoding needed
      if (!kind) continue;
      if (!pattern) {
        pattern = url_pattern(names);
        if (!pattern) {
          invalid = true;
          return;
        }
      }
      RouteEntry route;
      route.id = id_from(names, entry.name);
      route.path = *pattern;
      route.kind = *kind;
      route.file = dir / entry.name;
      // The chain runs from the application directory down to this directory, including its own
      // layout when present.
      for (std::size_t depth = 0; depth <= names.size(); ++depth) {
        if (layout_by_depth[depth]) route.layout_chain.push_back(*layout_by_depth[depth]);
      }
      // Indices 1 to 4 are the server and action files; layout (0) and client (5) are handled
      // separately. For example, a directory with server.ts and action.js gives those two paths,
      // in array order.
      for (std::size_t i = 1; i < kNeighbours.size() - 1; ++i) {
        if (flags & (1 << i)) route.server_modules.push_back(lossy_path(dir / kNeighbours[i]));
      }
      if (flags & kClient) route.client_modules.push_back(lossy_path(dir / "client.tsx"));
      manifest.routes.push_back(std::move(route));
    }
  });
  if (invalid) return std::unexpected(invalid_segment());

  // Sorting by pattern bytes puts "/blog/:slug" before "/blog/new" because ':' sorts before 'n'.
  // The stable sort keeps walk order for entries equal in both keys.
  std::stable_sort(manifest.routes.begin(), manifest.routes.end(),
                   [](const RouteEntry& a, const RouteEntry& b) {
                     return std::tie(a.path, a.id) < std::tie(b.path, b.id);
                   });

  // The views point into the sorted routes, which are not changed while the set is alive. Keying
  // on kind as well lets a page and an API route share a pattern.
  std::set<std::pair<std::string_view, RouteKind>> seen;
  std::set<std::string> colliding;  // std::string compares byte by byte, as the report wants
  for (const RouteEntry& route : manifest.routes) {
    // A pattern seen three times is still reported once, since colliding is a set.
    if (!seen.emplace(route.path, route.kind).second) colliding.insert(route.path);
  }
  if (!colliding.empty()) {
    return std::unexpected(duplicate_routes({colliding.begin(), colliding.end()}));
  }
  return manifest;
}

// Fails only when the file path cannot be turned into JSON text; ordered_json keeps the keys in
// the order written here.
std::expected<ordered_json, JsonError> to_json(const RouteEntry& route) {
  auto file = json_path_text(route.file);
  if (!file) return std::unexpected(file.error());
  ordered_json out = ordered_json::object();
  out["id"] = route.id;
  out["path"] = route.path;
  out["kind"] = json_name(route.kind);
  out["file"] = *file;
  out["layoutChain"] = route.layout_chain;
  out["serverModules"] = route.server_modules;
  out["clientModules"] = route.client_modules;
  out["runtime"] = json_name(route.runtime);
  return out;
}

// The first route that fails to serialise fails the whole manifest.
std::expected<ordered_json, JsonError> to_json(const RouteManifest& manifest) {
  auto app_dir = json_path_text(manifest.app_dir);
  if (!app_dir) return std::unexpected(app_dir.error());
  ordered_json routes = ordered_json::array();
  for (const RouteEntry& route : manifest.routes) {
    auto json = to_json(route);
    if (!json) return std::unexpected(json.error());
    routes.push_back(std::move(*json));
  }
  ordered_json out = ordered_json::object();
  out["appDir"] = *app_dir;
  out["routes"] = std::move(routes);
  return out;
}

}  // namespace tolvek
