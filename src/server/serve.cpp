#include "server/serve.hpp"

#include <spdlog/spdlog.h>

#include "graph/routes.hpp"
#include "server/live/hot_reload.hpp"
#include "server/router.hpp"

namespace tolvek {

std::expected<StartedServer, TolvekError> start_server(const ServerConfig& config,
                                                       HttpServerOptions options) {
  const auto logger = spdlog::get(kServerLogTarget);
  const auto manifest = discover_routes(config.app_dir);
  if (!manifest) return std::unexpected(manifest.error());
  if (logger) logger->info("discovered routes routes={}", manifest->routes.size());

  auto request_options = RequestOptions::from_environment();
  if (!request_options) return std::unexpected(request_options.error());
  StartedServer started;
  started.state = make_app_state(config, *request_options);
  if (config.is_dev) {
    auto watcher = start_watcher(watch_paths(config), [hmr = started.state->hmr](std::string message) {
      hmr->send(message);  // nobody listening: the message is dropped
    });
    if (!watcher) return std::unexpected(watcher.error());
    started.watcher = std::move(*watcher);
  }

  auto http = HttpServer::bind(config.host, config.port, make_router(started.state), options);
  if (!http) return std::unexpected(http.error());
  started.http = std::move(*http);
  if (logger) logger->info("Tolvek server listening on http://{}", started.http->local_address());
  return started;
}

std::expected<void, TolvekError> serve(const ServerConfig& config) {
  auto started = start_server(config);
  if (!started) return std::unexpected(started.error());
  return started->http->run();
}

}  // namespace tolvek
