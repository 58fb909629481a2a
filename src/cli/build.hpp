#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/command_error.hpp"
#include "graph/routes.hpp"

namespace tolvek {

/// Copies the tree at `src` into `dst` (created with its missing parents): directories are
/// created, regular files copied with their permission bits (replacing existing files), and
/// symbolic links, sockets, pipes and devices skipped, never followed. Directories that cannot
/// be read are skipped silently. Fails with the I/O error of the first directory that cannot
/// be created or file that cannot be copied; copying stops there.
std::expected<void, CommandError> copy_dir_all(const std::filesystem::path& src,
                                               const std::filesystem::path& dst);

/// `copy_dir_all` of root/public into `assets_dir` when root/public exists; otherwise nothing.
std::expected<void, CommandError> copy_public_assets(const std::filesystem::path& root,
                                                     const std::filesystem::path& assets_dir);

/// The file name of a client bundle: the first 16 hexadecimal digits of the BLAKE3 digest of
/// the script's bytes, then ".js".
std::string bundle_file_name(std::string_view script);

/// Runs "client-renderer.mjs" once per page of `routes` (API routes skipped), in order and one
/// at a time, with the variables of the project's .env and .env.local and TOLVEK_CLIENT_MINIFY=1
/// added to the tool's environment (as the development server's renderers get them), and the arguments
/// script, root, `app_dir`, route file, URL pattern and "{}". Writes each script to
/// `client_dir` (which must exist) under `bundle_file_name` and returns the client manifest:
/// {"chunkStrategy", "minify", "routes", "treeShaking"}, one entry per page. The script is
/// looked for under <working directory>/packages/tolvek/runtime, then
/// <root>/node_modules/tolvek/runtime, before any route runs. Fails with "client renderer was
/// not found for production build", "failed to bundle client route {pattern}" (caused by the
/// system's error), "client renderer returned invalid output for {pattern}\nstdout:\n{stdout}"
/// (caused by the reader's error), "client bundle failed for {pattern}: {code} {message}",
/// "client renderer completed without script output", or the I/O error of a bundle write.
/// A .env file that cannot be read fails with "Failed to read {path}" before any route runs.
/// Bundles written before a failure stay.
std::expected<nlohmann::json, CommandError> emit_client_bundles(const std::filesystem::path& root,
                                                                const std::filesystem::path& app_dir,
                                                                const std::vector<RouteEntry>& routes,
                                                                const std::filesystem::path& client_dir);

/// Writes beside each regular file directly in `dir` its Brotli copy (".br", quality 11) and
/// its gzip copy (".gz", level 9), which `tolvek start` sends to clients that accept them.
/// Existing ".br" and ".gz" files are not compressed again. Fails with the I/O error of the
/// first file that cannot be read or written.
std::expected<void, CommandError> write_compressed_copies(const std::filesystem::path& dir);

/// Removes the build output at `dir` as a recursive directory removal does: a symbolic link
/// itself (never its target), a directory with everything below it; anything else is refused
/// as not a directory and left in place. Returns the I/O error, or nothing on success.
std::error_code remove_build_output(const std::filesystem::path& dir);

}  // namespace tolvek
