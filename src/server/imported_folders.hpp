#pragma once

#include <filesystem>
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

}  // namespace tolvek
