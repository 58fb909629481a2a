#pragma once

#include <expected>
#include <memory>

#include "diagnostics/error.hpp"
#include "server/app_state.hpp"
#include "server/http/http_server.hpp"
#include "server/live/file_watcher.hpp"
#include "server/server_config.hpp"

namespace tolvek {

/// A server that has started: its shared state, the bound listener, not yet serving, and the
/// file watcher (development only; watching stops when it is destroyed). The watcher is the
/// last member so that it stops before the listener and its I/O context are destroyed.
struct StartedServer {
  std::shared_ptr<const AppState> state;
  std::unique_ptr<HttpServer> http;
  std::unique_ptr<RecursiveWatcher> watcher;
};

/// Start-up without serving: reads the renderer settings ($TOLVEK_RENDER_TIMEOUT_MS,
/// $TOLVEK_RENDER_CONCURRENCY; an invalid one fails with its `Message` error), discovers the routes (failing with that error; nothing listens),
/// reads `OpsOptions::from_environment` (failing with its error),
/// logs "discovered routes routes=N", builds the `AppState`, starts the file watcher in
/// development (failing with its error), resolves and binds "host:port", and logs
/// "Tolvek server listening on http://{address}".
std::expected<StartedServer, TolvekError> start_server(const ServerConfig& config,
                                                       HttpServerOptions options = {});

/// `tolvek dev`, `start` and `preview`: in development, first installs the hot-reload client of
/// the runtime package (`find_runtime_script(root, "hot-reload-client.js")`), failing when it
/// is missing or damaged; then `start_server`, then serves until the listener fails
/// (returning its I/O error). The health endpoint answers 200 once the server can serve (in
/// production with warm renderers: once the first worker has started). SIGINT or SIGTERM
/// begins a graceful stop (`HttpServer::drain`, health 503) and returns success once every
/// connection has closed. A second signal, the end of TOLVEK_SHUTDOWN_TIMEOUT_MS (an invalid
/// value fails with its `Message` error before anything starts), or a timeout of 0 ends at
/// once: every renderer still running is killed and reaped, and the process ends by the signal.
std::expected<void, TolvekError> serve(const ServerConfig& config);

}  // namespace tolvek
