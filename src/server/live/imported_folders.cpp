/*
 * Works out which top-level project folders, outside the always-watched ones, hold modules that
 * the watched sources import, and uses them to filter changed paths. `imported_folders` walks
 * every always-watched folder for source files and follows each one through the import graph of a
 * `ModuleCache`. For each module imported, it records the first folder below the root.
 * `SourceFolders` computes that set once at construction when following imports. Its `keep` then
 * decides for each changed path, and for each kept script `learn` re-reads the imports with a
 * fresh cache, adding new folders that `watch_folder_` accepts.
 */
#include "server/live/imported_folders.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <span>
#include <string>

#include "graph/module_cache.hpp"
#include "support/files.hpp"
#include "support/utf8.hpp"
#include "support/walk.hpp"

namespace tolvek {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 8> kSourceExtensions{"ts", "tsx", "js", "jsx", "mjs", "cjs", "css", "json"};

bool has_extension_among(std::string_view name, std::span<const std::string_view> known_extensions) {
  // The last dot decides, so "a.test.TS" gives "ts". A name without a dot has no extension; a
  // leading-dot name such as ".json" gives "json".
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string extension = lower_ascii(name.substr(dot + 1));
  for (const std::string_view known : known_extensions) {
    if (extension == known) return true;
  }
  return false;
}

bool has_source_extension(std::string_view name) { return has_extension_among(name, kSourceExtensions); }

// Scripts whose imports can lead to another folder (style sheets and JSON import nothing).
bool is_script_file(const fs::path& path) {
  // Takes the first six entries of the array, ts through cjs, leaving out css and json; this
  // depends on the order of `kSourceExtensions`.
  return has_extension_among(path.filename().native(), std::span(kSourceExtensions).first(6));
}

// The always-watched folders of `config`, canonical where they exist.
std::vector<fs::path> always_watched(const ServerConfig& config, ModuleCache& cache) {
  std::vector<fs::path> out;
  for (const fs::path& folder : {config.app_dir, config.root / "components", config.root / "server", config.public_dir}) {
    const auto real = cache.canonical(folder.native());
    std::error_code ec;
    // A folder that cannot be canonicalised, such as one that does not exist, still gets an
    // absolute, normalised path, so that prefix comparisons stay meaningful.
    out.push_back(real ? fs::path(*real) : fs::weakly_canonical(fs::absolute(folder, ec), ec));
  }
  return out;
}

// The names never imported from: node_modules, .git, .tolvek and the first folder below the
// root of each always-watched folder (a module there is watched already).
std::set<std::string> skipped_folders(const fs::path& root, const std::vector<fs::path>& always) {
  std::set<std::string> skipped{"node_modules", ".git", ".tolvek"};
  for (const fs::path& folder : always) {
    if (const auto below = strip_path_prefix(folder, root); below && !below->empty()) {
      skipped.insert(below->begin()->native());
    }
  }
  return skipped;
}

// The first folder below `root` of `module`, unless the module lies directly in the root (no
// folder of its own to watch), outside it, or in a skipped folder.
std::optional<std::string> imported_folder_of(const fs::path& module, const fs::path& root,
                                              const std::set<std::string>& skipped) {
  // /p/lib/util.ts under root /p gives "lib". /p/index.ts has a single component below the root
  // and gives nothing.
  const auto below = strip_path_prefix(module, root);
  if (!below || std::distance(below->begin(), below->end()) < 2) return std::nullopt;
  std::string first = below->begin()->native();
  if (skipped.contains(first)) return std::nullopt;
  return first;
}

}  // namespace

bool is_source_file(const fs::path& path) { return has_source_extension(path.filename().native()); }

bool is_unwatched_root_folder(std::string_view name) { return name.starts_with('.') || name == "node_modules"; }

std::vector<fs::path> imported_folders(const ServerConfig& config) {
  ModuleCache cache;
  const auto root = cache.canonical(config.root.native());
  // A root that cannot be canonicalised yields no imported folders at all.
  if (!root) return {};
  const std::vector<fs::path> always = always_watched(config, cache);
  const std::set<std::string> skipped = skipped_folders(*root, always);
  std::vector<fs::path> sources;
  for (const fs::path& folder : always) {
    const auto real = cache.canonical(folder.native());
    if (!real) continue;
    walk_directories(*real, [&](const fs::path& dir, std::span<const std::string>, std::span<const DirEntry> entries) {
      for (const DirEntry& entry : entries) {
        if (entry.type == EntryType::File && has_source_extension(entry.name)) sources.push_back(dir / entry.name);
      }
    });
  }
  // The set removes duplicates and sorts by name, so the result is in name order. It is joined to
  // `config.root` as given, not to the canonical root.
  std::set<std::string> folders;
  for (const fs::path& source : sources) {
    for (const std::string& module : cache.graph(source.native())) {
      if (auto folder = imported_folder_of(module, *root, skipped)) folders.insert(std::move(*folder));
    }
  }
  std::vector<fs::path> out;
  for (const std::string& folder : folders) out.push_back(config.root / folder);
  return out;
}

SourceFolders::SourceFolders(const ServerConfig& config, bool follow_imports,
                             std::function<bool(const fs::path&)> watch_folder)
    : follow_imports_(follow_imports), watch_folder_(std::move(watch_folder)) {
  ModuleCache cache;
  const auto root = cache.canonical(config.root.native());
  std::error_code ec;
  root_ = root ? fs::path(*root) : fs::weakly_canonical(fs::absolute(config.root, ec), ec);
  always_ = always_watched(config, cache);
  skipped_ = skipped_folders(root_, always_);
  if (follow_imports_) {
    // Only the folder names are kept; `imported()` rebuilds the full paths from `root_`.
    for (const fs::path& folder : imported_folders(config)) imported_.insert(folder.filename().native());
  }
}

std::vector<fs::path> SourceFolders::imported() const {
  std::vector<fs::path> out;
  for (const std::string& folder : imported_) out.push_back(root_ / folder);
  return out;
}

bool SourceFolders::keep(const fs::path& path) {
  const bool always = std::ranges::any_of(
      always_, [&path](const fs::path& folder) { return strip_path_prefix(path, folder).has_value(); });
  const auto below = strip_path_prefix(path, root_);
  // A path under an always-watched folder, or outside the root, is always kept. Any other path is
  // kept only if it is a source file at least one folder deep whose first folder is already known.
  // For example, /p/lib/a.ts is kept once "lib" is known.
  if (!always && below) {
    if (std::distance(below->begin(), below->end()) < 2 || !follow_imports_ || !is_source_file(path)) return false;
    if (!imported_.contains(below->begin()->native())) return false;
  }
  // Scripts under always-watched folders are learned from as well, so a page that starts importing
  // "lib/x" adds "lib".
  if (follow_imports_ && is_script_file(path)) learn(path);
  return true;
}

void SourceFolders::learn(const fs::path& script) {
  ModuleCache cache;  // fresh: the files have just changed
  for (const std::string& module : cache.graph(script.native())) {
    auto folder = imported_folder_of(module, root_, skipped_);
    if (!folder || imported_.contains(*folder)) continue;
    // A folder that `watch_folder_` refuses is not recorded, so it is offered again on the next
    // change that imports it; without `watch_folder_` it is recorded at once.
    if (!watch_folder_ || watch_folder_(root_ / *folder)) imported_.insert(std::move(*folder));
  }
}

}  // namespace tolvek
