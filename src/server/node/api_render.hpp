#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "diagnostics/error.hpp"
#include "graph/routes.hpp"
#include "server/http/async.hpp"
#include "server/http/http_message.hpp"
#include "server/node/renderer_record.hpp"
#include "graph/route_match.hpp"
#include "server/server_config.hpp"

namespace tolvek {

/// The response of a successful record: its status (a status outside 100 to 999 fails with
/// "Invalid API response status: invalid status code"), its body as text ("text/plain;
/// charset=utf-8" unless a header says otherwise), its headers in name order with names folded
/// to lower case, entries that cannot be sent dropped silently, then the security headers over
/// anything the handler set under their names.
std::expected<HttpResponse, TolvekError> api_response(const ResponseRecord& result);

/// Runs the API renderer for the route with the project root, the route file, `method` (upper
/// case), `path` and the parameters, and answers with the handler's response. Fails with TOL1202
/// (no renderer), the `Io` error "Failed to start Node for API route rendering", the
/// invalid-output error quoting both streams, TOL1200 (non-zero exit or "ok" false) or the
/// status error of `api_response`. The command line carries only these; the whole request (full
/// target, headers, body) reaches the package's renderer through `request`, the text of
/// `request_file_text`, when given (`RendererCommand::request`). `config` and `route` are read
/// while the call runs (they are not copied per request): the caller keeps them until it ends.
Async<std::expected<HttpResponse, TolvekError>> render_api(const ServerConfig& config, const RouteEntry& route,
                                                           std::string method, std::string path,
                                                           RouteParams params,
                                                           std::optional<std::string> request = std::nullopt);

}  // namespace tolvek
