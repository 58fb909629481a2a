#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "server/app_state.hpp"
#include "server/http/async.hpp"
#include "server/http/http_message.hpp"
#include "server/http/http_server.hpp"

namespace tolvek {

/// The body an endpoint reads: `kActionBodyLimit` for POST "/__tolvek/action", nothing for
/// every other request (its body is never used).
std::optional<std::size_t> request_body_limit(std::string_view method, std::string_view path);

/// The endpoint table. Exact paths: GET "/__tolvek/hmr", GET "/__tolvek/client", POST
/// "/__tolvek/action", GET "/__tolvek/trace", GET "/__tolvek/health", GET "/__tolvek/metrics"
/// (HEAD is taken as GET); another method on those paths gets 405; every other request goes to
/// `handle_request`, and so does a metrics request that `metrics_allowed` refuses. Every answer
/// is counted in the metrics and written to the access log when there is one.
Async<HttpResponse> route_request(std::shared_ptr<const AppState> state, HttpRequest request);

/// `route_request` bound to `state`, as the HTTP layer takes it, with the body limits of
/// `request_body_limit` for the fixed endpoints and `route_body_limit` for application routes.
RequestHandler make_router(std::shared_ptr<const AppState> state);

}  // namespace tolvek
