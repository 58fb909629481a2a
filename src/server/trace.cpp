/*
 * Answers the trace endpoint. runtime_trace matches a path with find_route against a snapshot's
 * route manifest, or one discovered from the app directory, and records the route, parameters,
 * mode and directories. to_json writes that record in a fixed key order. trace_allowed gates
 * access by dev mode, a loopback peer or an environment setting. trace_endpoint chains these and
 * maps each failure to its own response.
 */
#include "server/trace.hpp"

#include <cstdlib>

#include "server/failure_answer.hpp"
#include "server/http/query.hpp"
#include "server/http/security_headers.hpp"
#include "server/request_handling.hpp"
#include "support/utf8.hpp"

namespace tolvek {

std::expected<RuntimeTrace, TolvekError> runtime_trace(const ServerConfig& config, std::string path,
                                                       std::shared_ptr<const RouteManifest> routes) {
  const auto manifest = given_or_discovered_routes(std::move(routes), config.app_dir);
  if (!manifest) return std::unexpected(manifest.error());
  RuntimeTrace trace;
  if (auto match = find_route((*manifest)->routes, path)) {
    trace.matched = true;
    trace.route = std::move(match->route);
    trace.params = std::move(match->params);
  }
  // The path is moved only after find_route has read it; moving it first would match an empty
  // path.
  trace.path = std::move(path);
  trace.runtime = config.is_dev ? "dev" : "production";
  trace.assets = TraceAssets{lossy_path(config.public_dir), lossy_path(config.app_dir)};
  return trace;
}

std::expected<ordered_json, JsonError> to_json(const RuntimeTrace& trace) {
  ordered_json route = nullptr;
  if (trace.route) {
    auto object = to_json(*trace.route);
    if (!object) return std::unexpected(object.error());
    route = std::move(*object);
  }
  ordered_json params = ordered_json::object();
  // Names and values go through lossy_utf8, so bad bytes here never fail serialization; only the
  // route object can.
  for (const auto& [name, value] : trace.params) params[lossy_utf8(name)] = lossy_utf8(value);
  ordered_json assets = ordered_json::object();
  assets["publicDir"] = trace.assets.public_dir;
  assets["appDir"] = trace.assets.app_dir;
  ordered_json out = ordered_json::object();
  out["path"] = lossy_utf8(trace.path);
  out["matched"] = trace.matched;
  out["route"] = std::move(route);
  out["params"] = std::move(params);
  out["runtime"] = trace.runtime;
  out["assets"] = std::move(assets);
  return out;
}

bool trace_allowed(const ServerConfig& config, const HttpRequest& request) {
  // In development or from loopback, access is granted without reading the environment; otherwise
  // only the exact value "1" opens it, so "true" does not.
  if (config.is_dev || is_loopback_address(request.remote_address)) return true;
  const char* setting = std::getenv("TOLVEK_TRACE_PUBLIC");
  return setting != nullptr && std::string_view(setting) == "1";
}

HttpResponse trace_endpoint(const AppState& state, const HttpRequest& request) {
  // A refused peer gets the same 404 page as an unknown path.
  if (!trace_allowed(state.config, request)) return html_response(404, error_page("Route not found"));
  auto query = decode_query_fields(request.query(), {"path"});
  // A missing or repeated "path" returns the rejection from here, so the at("path") call below
  // always finds one value.
  if (!query) return std::move(query.error());
  const auto routes = state.snapshots->current()->routes;
  // A snapshot whose route discovery failed sends its stored error down the same script-error path
  // as a fresh discovery failure.
  auto trace = routes ? runtime_trace(state.config, query->at("path"), *routes)
                      : std::expected<RuntimeTrace, TolvekError>(std::unexpected(routes.error()));
  if (!trace) {
    return script_error_response(
        TolvekError::message(failure_text(state.config, request.method, request.path(), 500, trace.error())));
  }
  auto json = to_json(*trace);
  if (!json) {
    return with_security_headers(text_response(500, "Failed to serialize JSON response: " + json.error().message));
  }
  HttpResponse response{200, {}, write_compact(*json)};
  response.headers.emplace_back("content-type", "application/json; charset=utf-8");
  return with_security_headers(std::move(response));
}

}  // namespace tolvek
