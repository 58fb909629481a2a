#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "diagnostics/error.hpp"
#include "graph/routes.hpp"
#include "server/app_state.hpp"
#include "server/http/http_message.hpp"
#include "graph/route_match.hpp"
#include "support/json.hpp"

namespace tolvek {

/// The directories a server reads from, as display text (invalid UTF-8 replaced).
struct TraceAssets {
  std::string public_dir;
  std::string app_dir;
};

/// What the server would do with one path: the route and parameters it would use, its mode
/// and its directories.
struct RuntimeTrace {
  std::string path;
  bool matched = false;
  std::optional<RouteEntry> route;
  RouteParams params;     // empty when nothing matched
  std::string_view runtime;  // "dev" or "production"
  TraceAssets assets;
};

/// Matches `path` as requests are matched, against `routes` (a snapshot's) or, when null, the
/// routes of `config.app_dir` discovered now. Fails with the discovery error; runs no renderer
/// and reads no route file.
std::expected<RuntimeTrace, TolvekError> runtime_trace(const ServerConfig& config, std::string path,
                                                       std::shared_ptr<const RouteManifest> routes = nullptr);

/// {"path","matched","route","params","runtime","assets":{"publicDir","appDir"}} in that order.
/// Fails only when the route's file path is not UTF-8.
std::expected<ordered_json, JsonError> to_json(const RuntimeTrace& trace);

/// Whether `request` may read the trace: in development always; in production (its answer names
/// the server's directories) only from a loopback peer, unless TOLVEK_TRACE_PUBLIC is "1".
bool trace_allowed(const ServerConfig& config, const HttpRequest& request);

/// GET /__tolvek/trace?path=...: 200 with the compact trace JSON and the security headers;
/// for a peer `trace_allowed` refuses, the fallback's 404 page "Route not found", as for a path
/// the server does not know; the query rejection (400) without "path" or with it twice;
/// `script_error_response` of `failure_text` when discovery fails; 500 "Failed to serialize
/// JSON response: {}" when the JSON cannot be written.
HttpResponse trace_endpoint(const AppState& state, const HttpRequest& request);

}  // namespace tolvek
