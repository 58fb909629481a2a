#pragma once

#include <expected>
#include <filesystem>
#include <map>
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

/// Unless `split_chunks_enabled()` is false, first builds all pages of `routes` in one run of
/// "client-chunks-renderer.mjs" (the script, root, `app_dir`, then each page's route file), with
/// the environment below: each page's entry and the chunks shared between pages are written
/// under their content names (`name_client_chunks`), and each manifest entry gains "preload",
/// the addresses of the chunks its entry imports. When that run fails, or with the switch off,
/// runs "client-renderer.mjs" once per page of `routes` (API routes skipped), in order and one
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

/// True unless $TOLVEK_SPLIT_CHUNKS is "0": `tolvek build` then builds all pages' browser code in
/// one pass, with shared chunks, instead of one self-contained bundle per page.
bool split_chunks_enabled();

/// One page's entry module after naming: its file name, size in bytes, and the chunks it
/// imports statically (file names), nearest first.
struct NamedClientEntry {
  std::string file;
  std::size_t bytes = 0;
  std::vector<std::string> preload;
};

/// The browser files of a split build under their content names.
struct NamedClientChunks {
  std::map<std::string, std::string> files;  // file name to text
  std::vector<NamedClientEntry> entries;     // one per page, in the order the pages were given
};

/// Names the outputs of the client chunks renderer's record `document` ("outputs": name, text,
/// imports; "entries": output, preload; exactly `pages` entries) after their contents: each
/// output's references to the outputs it imports ("./<name>") are rewritten to their final
/// names, then the text is named by `bundle_file_name`. Fails with a message naming the fault
/// when the record is malformed, an import or entry names an output that is not there, or the
/// imports form a cycle.
std::expected<NamedClientChunks, std::string> name_client_chunks(const nlohmann::json& document, std::size_t pages);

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
