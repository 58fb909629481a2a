#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "server/guard/allowed_hosts.hpp"
#include "server/app_state.hpp"
#include "server/http/async.hpp"
#include "server/http/http_message.hpp"
#include "server/http/http_server.hpp"

namespace tolvek {

/// The path of the hot-reload WebSocket.
inline constexpr std::string_view kHmrPath = "/__tolvek/hmr";

/// The refusal a request gets from its head alone, before its body is read: the 403 of
/// `host_refusal` when `hosts` does not allow its Host; on the hot-reload path, 403
/// "Cross-origin hot-reload connection blocked" when it has an Origin that is not the server's
/// own (`origin_matches_host`; a client without an Origin, a script or a tool, may connect).
/// The hot-reload path is `base_path` followed by "/__tolvek/hmr". Nothing when the request goes on.
std::optional<HttpResponse> screen_request(const AllowedHosts& hosts, const HttpRequest& request,
                                          std::string_view base_path = {});

/// The body an endpoint reads: `kActionBodyLimit` for POST "/__tolvek/action", nothing for
/// every other request (its body is never used).
std::optional<std::size_t> request_body_limit(std::string_view method, std::string_view path);

/// The endpoint table. Exact paths: GET "/__tolvek/hmr", GET "/__tolvek/client", POST
/// "/__tolvek/action", GET "/__tolvek/trace", GET "/__tolvek/health", GET "/__tolvek/metrics"
/// (HEAD is taken as GET); another method on those paths gets 405; every other request goes to
/// `handle_request`, and so does a metrics request that `metrics_allowed` refuses. Every answer
/// is counted in the metrics and written to the access log when there is one. An answer whose
/// header lines are too large to send becomes the 500 of `oversized_head_refusal`, logged as a
/// failed request.
Async<HttpResponse> route_request(std::shared_ptr<const AppState> state, HttpRequest request);

/// `route_request` bound to `state`, as the HTTP layer takes it, with the body limits of
/// `request_body_limit` for the fixed endpoints and `route_body_limit` for application routes,
/// and `screen_request` with the hosts of `AllowedHosts::for_server` in front of every endpoint.
RequestHandler make_router(std::shared_ptr<const AppState> state);

}  // namespace tolvek
