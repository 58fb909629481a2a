#pragma once

#include <expected>
#include <memory>
#include <string>

#include "diagnostics/error.hpp"
#include "server/app_state.hpp"
#include "server/http/async.hpp"
#include "server/http/http_message.hpp"
#include "server/server_config.hpp"

namespace tolvek {

/// The development client runtime of the project: what "client-runtime-renderer.mjs" prints
/// (React's browser build with React Fast Refresh), which development hydration bundles import
/// instead of carrying React themselves. Fails with TOL1302 (no renderer), the `Io` error
/// "Failed to start Node for the client runtime", the invalid-output error quoting both
/// streams, TOL1300 (non-zero exit or "ok" false) or the `Message` error "Client runtime
/// renderer completed without script output".
Async<std::expected<std::string, TolvekError>> render_client_runtime(ServerConfig config);

/// GET /__tolvek/client-runtime?v=...: 200 with the runtime as "text/javascript;
/// charset=utf-8" and the security headers; with a "v" in the query (the bundles' address
/// carries a digest of the runtime's inputs, so new contents get a new address) the browser
/// may keep it for a year. A failure is the script error answer of `failure_text`, served as
/// JavaScript. Never fails.
Async<HttpResponse> client_runtime(std::shared_ptr<const AppState> state, HttpRequest request);

}  // namespace tolvek
