#include "server/serve.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "graph/routes.hpp"
#include "server/imported_folders.hpp"
#include "server/live/hot_reload.hpp"
#include "server/router.hpp"
#include "support/files.hpp"

namespace tolvek {
namespace {

// Folders the application imports from are watched too; TOLVEK_WATCH_IMPORTS=0 watches only
// the application, components, server and public folders.
bool watch_imported_folders() {
  const char* setting = std::getenv("TOLVEK_WATCH_IMPORTS");
  return setting == nullptr || std::string_view(setting) != "0";
}

}  // namespace

std::expected<StartedServer, TolvekError> start_server(const ServerConfig& config,
                                                       HttpServerOptions options) {
  const auto started_at = std::chrono::steady_clock::now();
  const auto logger = spdlog::get(kServerLogTarget);
  const auto manifest = discover_routes(config.app_dir);
  if (!manifest) return std::unexpected(manifest.error());
  if (logger) logger->info("discovered routes routes={}", manifest->routes.size());

  auto request_options = RequestOptions::from_environment();
  if (!request_options) return std::unexpected(request_options.error());
  StartedServer started;
  started.state = make_app_state(config, *request_options);
  if (config.is_dev) {
    auto paths = watch_paths(config);
    const auto imported = watch_imported_folders() ? imported_folders(config) : std::vector<std::filesystem::path>();
    paths.insert(paths.end(), imported.begin(), imported.end());
    // In a folder watched only because the application imports from it, only source files count.
    auto keep = [imported](const std::filesystem::path& path) {
      const bool in_imported = std::ranges::any_of(
          imported, [&path](const std::filesystem::path& folder) { return strip_path_prefix(path, folder).has_value(); });
      return !in_imported || is_source_file(path);
    };
    auto watcher = start_watcher(
        paths,
        [hmr = started.state->hmr, logger](std::string message) {
          if (logger) logger->debug("file change message={}", message);
          hmr->send(message);  // nobody listening: the message is dropped
        },
        imported.empty() ? PathFilter() : PathFilter(std::move(keep)));
    if (!watcher) return std::unexpected(watcher.error());
    started.watcher = std::move(*watcher);
  }

  auto http = HttpServer::bind(config.host, config.port, make_router(started.state), options);
  if (!http) return std::unexpected(http.error());
  started.http = std::move(*http);
  if (logger) {
    logger->info("Tolvek server listening on http://{}", started.http->local_address());
    const auto ready = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_at);
    logger->info("ready in {} ms url=http://{}/", ready.count(), started.http->local_address());
  }
  return started;
}

std::expected<void, TolvekError> serve(const ServerConfig& config) {
  auto started = start_server(config);
  if (!started) return std::unexpected(started.error());
  return started->http->run();
}

}  // namespace tolvek
