/*
 * Implements the production build and its file helpers. build cleans .tolvek, then discovers and
 * validates the routes. It copies the app, its components, server and imported folders into the
 * server output, and copies the public assets. It then writes the route manifest, emits client
 * bundles with their manifest, compresses them when enabled, and finally writes build.json.
 * Validation diagnostics end the build before anything is copied, and any later failure returns at
 * once, leaving what earlier steps wrote. Compression shares files among a few threads through one
 * atomic index, and each result goes into its own slot.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "cli/build.hpp"
#include "cli/cli.hpp"
#include "cli/logging.hpp"
#include "graph/manifest.hpp"
#include "graph/routes.hpp"
#include "graph/validation.hpp"
#include "server/http/compression.hpp"
#include "server/live/imported_folders.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "support/utf8.hpp"
#include "support/walk.hpp"

namespace tolvek {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string_view target_name(BuildTarget target) {
  switch (target) {
    case BuildTarget::Node: return "node";
    case BuildTarget::Edge: return "edge";
    case BuildTarget::Static: return "static";
  }
  // This return covers values outside the three enumerators.
  return "node";
}

std::int64_t unix_seconds_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  // A clock before the epoch is recorded as 0 rather than a negative time.
  return seconds < 0 ? 0 : seconds;
}

// The build record; nlohmann::json keeps its keys in byte order.
json build_record(BuildTarget target, std::size_t routes) {
  // The security block holds fixed values. routes counts every manifest entry, API routes
  // included.
  return json{{"assetsDir", "assets"},
              {"clientDir", "client"},
              {"createdAtUnix", unix_seconds_now()},
              {"framework", "Tolvek"},
              {"hashAlgorithm", "blake3-128"},
              {"profile", "production"},
              {"routes", routes},
              {"security",
               {{"actionBodyLimitBytes", 65536},
                {"fetchMetadataActions", true},
                {"sameOriginActions", true},
                {"securityHeaders", true}}},
              {"serverDir", "server"},
              {"target", target_name(target)},
              {"version", kToolVersion}};
}

// Writes `value` in the pretty layout, keys in the order the value holds them.
std::expected<void, CommandError> write_json_file(const fs::path& path, const json& value) {
  if (auto written = write_file(path, write_pretty(ordered_json(value))); !written) {
    return std::unexpected(CommandError(written.error()));
  }
  return {};
}

std::expected<void, CommandError> make_directories_or_fail(const fs::path& dir) {
  if (auto made = make_directories(dir); !made) return std::unexpected(CommandError(made.error()));
  return {};
}

// `copy_dir_all` of `from` into `to` when something exists at `from`; nothing otherwise.
std::expected<void, CommandError> copy_if_present(const fs::path& from, const fs::path& to) {
  if (!path_exists(from)) return {};
  return copy_dir_all(from, to);
}

}  // namespace

// The walk calls back once per directory with its path, the names leading to it from src, and its
// entries; the target is dst joined with those names. outcome keeps the first error and turns
// every later callback into a no-op.
std::expected<void, CommandError> copy_dir_all(const fs::path& src, const fs::path& dst) {
  if (auto made = make_directories_or_fail(dst); !made) return made;
  std::expected<void, CommandError> outcome;
  walk_directories(src, [&](const fs::path& dir, std::span<const std::string> names,
                            std::span<const DirEntry> entries) {
    if (!outcome) return;  // the first failure ends the copy; the walk has nothing to stop
    fs::path target = dst;
    for (const std::string& name : names) target /= name;
    if (outcome = make_directories_or_fail(target); !outcome) return;
    for (const DirEntry& entry : entries) {
      if (entry.type == EntryType::Directory) {
        // Created from its parent's listing, so that one that cannot be read is copied empty.
        if (outcome = make_directories_or_fail(target / entry.name); !outcome) return;
      } else if (entry.type == EntryType::File) {
        std::error_code error;
        // overwrite_existing replaces a file already present at the target instead of failing on
        // it.
        fs::copy_file(dir / entry.name, target / entry.name, fs::copy_options::overwrite_existing, error);
        if (error) {
          outcome = std::unexpected(CommandError(error));
          return;
        }
      }
      // Symbolic links, sockets, pipes and devices are not copied.
    }
  });
  return outcome;
}

std::expected<void, CommandError> copy_public_assets(const fs::path& root, const fs::path& assets_dir) {
  return copy_if_present(root / "public", assets_dir);
}

// Writes the Brotli and gzip copies of `file` beside it; the failure, if any.
std::optional<CommandError> write_copies_of(const fs::path& file) {
  auto bytes = read_file(file);
  if (!bytes) return CommandError(bytes.error());
  try {
    const std::pair<ContentCoding, std::string> copies[] = {{ContentCoding::Brotli, brotli_compress(*bytes, 11)},
                                                            {ContentCoding::Gzip, gzip_compress(*bytes, 9)}};
    for (const auto& [coding, encoded] : copies) {
      fs::path copy = file;
      copy += coding_suffix(coding);
      if (auto written = write_file(copy, encoded); !written) return CommandError(written.error());
    }
  } catch (const std::exception& error) {
    return CommandError(fmt::format("failed to compress {}: {}", lossy_path(file), error.what()));
  }
  return std::nullopt;
}

// Only regular files are listed; a file whose type cannot be read is skipped, because
// is_regular_file then yields false. An error of the listing itself fails before anything is
// compressed.
std::expected<void, CommandError> write_compressed_copies(const fs::path& dir) {
  std::error_code ec;
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    std::error_code type_ec;
    const fs::path& file = entry.path();
    if (!entry.is_regular_file(type_ec) || file.extension() == ".br" || file.extension() == ".gz") continue;
    files.push_back(file);
  }
  if (ec) return std::unexpected(CommandError(ec));
  // Sorting fixes the order, so when several files fail, the error reported is that of the first
  // by name, whichever thread finished first.
  std::sort(files.begin(), files.end());
  // Brotli at quality 11 takes about half a second per 200 KB bundle: the files are shared out
  // among one thread per core (at most 8), each taking the next file not yet taken.
  std::vector<std::optional<CommandError>> failures(files.size());
  // fetch_add hands each index to exactly one thread, and each thread writes only its own slot of
  // failures.
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < files.size();) failures[i] = write_copies_of(files[i]);
  };
  // For 3 files on a 16-core machine this is min(16, 8, 3) = 3: two helpers plus the calling
  // thread. With no files it is 0, no helper starts and work returns at once.
  const std::size_t threads = std::min<std::size_t>({std::max(1u, std::thread::hardware_concurrency()), 8, files.size()});
  {
    // The jthreads join when this block ends, so every slot is filled before failures is read.
    std::vector<std::jthread> helpers;
    for (std::size_t i = 1; i < threads; ++i) helpers.emplace_back(work);
    work();
  }
  for (auto& failure : failures) {
    if (failure) return std::unexpected(std::move(*failure));
  }
  return {};
}

std::expected<void, CommandError> build(BuildArgs args) {
  const fs::path app_dir = args.root / "app";
  const fs::path out = args.root / ".tolvek";
  const fs::path server_dir = out / "server";
  const fs::path client_dir = out / "client";
  const fs::path assets_dir = out / "assets";

  // An earlier output is removed first, so old files never mix with the new build; a failed
  // removal stops the build.
  if (path_exists(out)) {
    if (const std::error_code error = remove_build_output(out)) {
      return std::unexpected(CommandError::context("failed to clean " + lossy_path(out), error));
    }
  }
  auto manifest = discover_routes(app_dir);
  if (!manifest) return std::unexpected(CommandError(manifest.error()));
  auto report = validate_app(args.root, *manifest);
  if (!report) return std::unexpected(CommandError(report.error()));
  // These diagnostics print before anything is copied or written, so .tolvek stays absent after a
  // failed validation.
  if (!report->diagnostics.empty()) {
    std::string text;
    for (const Diagnostic& diagnostic : report->diagnostics) text += to_text(diagnostic) + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    return std::unexpected(CommandError(
        fmt::format("build validation failed with {} diagnostic(s)", report->diagnostics.size())));
  }

  // The app folder is copied unconditionally, while components and server are copied only when
  // present.
  if (auto copied = copy_dir_all(app_dir, server_dir / "app"); !copied) return copied;
  if (auto copied = copy_if_present(args.root / "components", server_dir / "components"); !copied) return copied;
  if (auto copied = copy_if_present(args.root / "server", server_dir / "server"); !copied) return copied;
  // Other folders the application imports from (lib/, src/...) travel with it, so that the
  // copies the production server renders import what the sources import.
  for (const fs::path& folder : imported_folders(ServerConfig::dev(args.root, "", 0))) {
    if (auto copied = copy_dir_all(folder, server_dir / folder.filename()); !copied) return copied;
  }
  if (auto copied = copy_public_assets(args.root, assets_dir); !copied) return copied;
  if (auto made = make_directories_or_fail(client_dir); !made) return made;
  if (auto written = write_manifest(*manifest, out / "manifest.json"); !written) {
    return std::unexpected(CommandError(written.error()));
  }

  // A bundling failure here leaves the server copies and manifest.json in place.
  auto client_manifest = emit_client_bundles(args.root, app_dir, manifest->routes, client_dir);
  if (!client_manifest) return std::unexpected(std::move(client_manifest.error()));
  if (auto written = write_json_file(client_dir / "manifest.json", *client_manifest); !written) return written;
  // Compression runs after client/manifest.json is written, so that file also gets .br and .gz
  // copies.
  if (compression_enabled()) {
    if (auto written = write_compressed_copies(client_dir); !written) return written;
  }
  const std::size_t routes = manifest->routes.size();
  // build.json is written last, only after every other step has succeeded.
  if (auto written = write_json_file(out / "build.json", build_record(args.target, routes)); !written) return written;

  // The log line appears only when a logger of that name is registered; the line on standard
  // output is printed either way.
  if (const auto logger = spdlog::get(kCliTarget)) {
    logger->info("build complete target={} routes={} output={}", display_name(args.target), routes, lossy_path(out));
  }
  const std::string line = fmt::format("Built {} routes into {}\n", routes, lossy_path(out));
  std::fwrite(line.data(), 1, line.size(), stdout);
  return {};
}

}  // namespace tolvek
