/*
 * Finds the top-level project folders that hold modules imported from the always-watched folders,
 * and tells source files by their extension. The root, the watched folders and the import graphs
 * all come from one ModuleCache. Module paths are therefore compared with the root in the same
 * canonical form before their first component is taken.
 */
#include "server/imported_folders.hpp"

#include <array>
#include <set>
#include <string>

#include "graph/module_cache.hpp"
#include "support/files.hpp"
#include "support/utf8.hpp"
#include "support/walk.hpp"

namespace tolvek {
namespace {

namespace fs = std::filesystem;

// Entries are lower case because the extension is lowered before comparison; the array size must
// match the count of entries.
constexpr std::array<std::string_view, 8> kSourceExtensions{"ts", "tsx", "js", "jsx", "mjs", "cjs", "css", "json"};

bool has_source_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  // Only the text after the last dot counts, so "a.ts.swp" has extension swp, and lowering lets
  // "a.TSX" match.
  const std::string extension = lower_ascii(name.substr(dot + 1));
  for (const std::string_view known : kSourceExtensions) {
    if (extension == known) return true;
  }
  return false;
}

}  // namespace

bool is_source_file(const fs::path& path) { return has_source_extension(path.filename().native()); }

std::vector<fs::path> imported_folders(const ServerConfig& config) {
  ModuleCache cache;
  const auto root = cache.canonical(config.root.native());
  // Without a canonical root, no module path can be placed below it, so nothing is returned.
  if (!root) return {};
  // The always-watched folders by their first component below the root, and those never watched.
  std::set<std::string> skipped{"node_modules", ".git", ".tolvek"};
  std::vector<fs::path> sources;
  for (const fs::path& folder : {config.app_dir, config.root / "components", config.root / "server", config.public_dir}) {
    const auto real = cache.canonical(folder.native());
    if (!real) continue;
    // A watched folder that is outside the root, or is the root itself, adds nothing to the
    // skipped set.
    if (const auto below = strip_path_prefix(*real, *root); below && !below->empty()) {
      skipped.insert(below->begin()->native());
    }
    // Collects the source files in every directory under the watched folder; these are the
    // starting points whose import graphs are searched.
    walk_directories(*real, [&](const fs::path& dir, std::span<const std::string>, std::span<const DirEntry> entries) {
      for (const DirEntry& entry : entries) {
        if (entry.type == EntryType::File && has_source_extension(entry.name)) sources.push_back(dir / entry.name);
      }
    });
  }
  std::set<std::string> folders;
  for (const fs::path& source : sources) {
    for (const std::string& module : cache.graph(source.native())) {
      const auto below = strip_path_prefix(module, *root);
      // A module directly in the root has no folder of its own to watch.
      if (!below || std::distance(below->begin(), below->end()) < 2) continue;
      const std::string first = below->begin()->native();
      // Only the first component is kept, so src/config/site.ts gives src. The set drops
      // duplicates and orders the names by byte.
      if (!skipped.contains(first)) folders.insert(first);
    }
  }
  std::vector<fs::path> out;
  // Results are rebuilt from config.root rather than the canonical root, so they keep the
  // configured spelling of the path.
  for (const std::string& folder : folders) out.push_back(config.root / folder);
  return out;
}

}  // namespace tolvek
