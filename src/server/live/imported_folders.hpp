#pragma once

#include <filesystem>
#include <functional>
#include <set>
#include <string_view>
#include <string>
#include <vector>

#include "server/server_config.hpp"

namespace tolvek {

/// The folders of the project root, other than those development always watches (the
/// application directory, components, server, public) and node_modules, .git and .tolvek, that
/// hold modules the application imports: for each script under the always-watched folders, the
/// modules it reaches through relative imports are looked at, and the first folder below the
/// root of each one outside them is kept (lib for lib/posts.ts). In byte order, without
/// duplicates; modules directly in the root or outside it give nothing.
std::vector<std::filesystem::path> imported_folders(const ServerConfig& config);

/// True for a file whose change can matter to the application: a script, style sheet or JSON
/// file (ts, tsx, js, jsx, mjs, cjs, css, json, in any letter case). Changes to other files in
/// an imported folder (notes, data an action writes) bring no update.
bool is_source_file(const std::filesystem::path& path);

/// True for a folder name directly below the project root that development never watches when
/// it appears: node_modules and every name that starts with a dot (.git, .tolvek).
bool is_unwatched_root_folder(std::string_view name);

/// Which changed paths development reports, following the folders the application imports from
/// as its code changes. Paths under the always-watched folders (`watch_paths`) and paths
/// outside the project root are kept. Below the root, a path in a folder the application
/// imports from is kept when it is a source file (`is_source_file`); paths directly in the root
/// and in other folders are left out. A changed script under a kept folder is read for its
/// relative imports (with what they reach): a folder below the root reached for the first
/// time is handed to `watch_folder` and becomes imported when that returns true, so that importing from lib/ (which
/// may have been created after the start) brings updates for lib/ from then on. Not thread
/// safe: the watcher calls it from its one thread.
class SourceFolders {
 public:
  /// `follow_imports` false keeps only the always-watched folders and paths outside the root.
  SourceFolders(const ServerConfig& config, bool follow_imports,
                std::function<bool(const std::filesystem::path&)> watch_folder);

  /// The project root in canonical form (as the watcher reports paths below it).
  const std::filesystem::path& root() const { return root_; }

  /// The folders imported at start (`imported_folders`), to be watched with the others.
  std::vector<std::filesystem::path> imported() const;

  /// Whether a change of `path` is reported; learns the imports of a kept script (see above).
  bool keep(const std::filesystem::path& path);

 private:
  void learn(const std::filesystem::path& script);

  std::filesystem::path root_;
  std::vector<std::filesystem::path> always_;  // canonical forms of the always-watched folders
  std::set<std::string> skipped_;              // first components below the root never imported
  std::set<std::string> imported_;             // first components below the root imported
  bool follow_imports_;
  std::function<bool(const std::filesystem::path&)> watch_folder_;
};

}  // namespace tolvek
