#include "server/router.hpp"

#include <array>
#include <chrono>

#include "server/guard/allowed_hosts.hpp"
#include "server/base_path.hpp"
#include "server/http/security_headers.hpp"
#include "server/ops/health.hpp"
#include "server/ops/metrics.hpp"
#include "server/ops/observe.hpp"
#include "server/node/action.hpp"
#include "server/node/client_bundle.hpp"
#include "server/node/client_runtime.hpp"
#include "server/endpoints/navigate.hpp"
#include "server/request_handling.hpp"
#include "server/request_log.hpp"
#include "server/endpoints/dev/source_endpoints.hpp"
#include "server/endpoints/dev/style_endpoint.hpp"
#include "server/trace.hpp"

namespace tolvek {
namespace {

enum class Endpoint { Hmr, Client, ClientRuntime, Action, Trace, Health, Metrics, Navigate, NavigateRoute, NavigateRoutes };

struct FixedRoute {
  std::string_view path;
  std::string_view method;
  Endpoint endpoint;
};

// "/__tolvek/client-runtime" serves the React prelude that development bundles with Fast Refresh
// import instead of carrying it.
// "/__tolvek/navigate" tells the browser's router what a URL shows, for navigation in place;
// "/__tolvek/navigate-route" which page it is, before the page's `load` has answered;
// "/__tolvek/navigate-routes" which pages the links of the page shown lead to.
constexpr std::array<FixedRoute, 10> kFixedRoutes{{
    {"/__tolvek/hmr", "GET", Endpoint::Hmr},
    {"/__tolvek/client", "GET", Endpoint::Client},
    {"/__tolvek/client-runtime", "GET", Endpoint::ClientRuntime},
    {"/__tolvek/action", "POST", Endpoint::Action},
    {"/__tolvek/trace", "GET", Endpoint::Trace},
    {"/__tolvek/health", "GET", Endpoint::Health},
    {"/__tolvek/metrics", "GET", Endpoint::Metrics},
    {kNavigatePath, "GET", Endpoint::Navigate},
    {kNavigateRoutePath, "GET", Endpoint::NavigateRoute},
    {kNavigateRoutesPath, "GET", Endpoint::NavigateRoutes},
}};

const FixedRoute* fixed_route(std::string_view path) {
  for (const FixedRoute& route : kFixedRoutes) {
    if (route.path == path) return &route;
  }
  return nullptr;
}

bool method_allowed(const FixedRoute& route, std::string_view method) {
  return method == route.method || (route.method == "GET" && method == "HEAD");
}

HttpResponse method_not_allowed(const FixedRoute& route) {
  HttpResponse response{405, {}, {}};
  response.headers.emplace_back("allow", route.method == "GET" ? "GET,HEAD" : std::string(route.method));
  return response;
}

// A plain GET of the hot-reload path: the socket is only served to WebSocket upgrades, which the
// HTTP layer takes over before routing.
HttpResponse not_an_upgrade() {
  HttpResponse response = text_response(426, "Connection header did not include 'upgrade'");
  response.headers.emplace_back("upgrade", "websocket");
  return response;
}

// The request as the application sees it: without the base path, or nothing when it asks for
// a path outside it. Every request enters here, so nothing behind it knows of the prefix but the
// addresses it writes.
std::optional<HttpRequest> app_request(const ServerConfig& config, HttpRequest request) {
  if (config.base_path.empty()) return request;
  return enter_base_path(config.base_path, std::move(request));
}

// What a path outside the base path gets: the 404 of a path no route matches.
HttpResponse outside_base_path() { return html_response(404, error_page("Route not found")); }

// Hands the request to its endpoint, or to the fallback.
Async<HttpResponse> dispatch(std::shared_ptr<const AppState> state, HttpRequest request);

}  // namespace

std::optional<std::size_t> request_body_limit(std::string_view method, std::string_view path) {
  if (method == "POST" && path == "/__tolvek/action") return kActionBodyLimit;
  return std::nullopt;
}

Async<HttpResponse> route_request(std::shared_ptr<const AppState> state, HttpRequest request) {
  const auto start = std::chrono::steady_clock::now();
  const auto received = std::chrono::system_clock::now();
  const std::string method = request.method;
  const std::string path(request.path());
  const std::string client = state->ops->access_log ? request_client(*state, request) : std::string();
  auto entered = app_request(state->config, std::move(request));
  const FixedRoute* route = entered ? fixed_route(entered->path()) : nullptr;
  // Not a conditional expression: GCC 12 miscompiles co_await inside one.
  HttpResponse response = outside_base_path();
  if (entered) response = co_await dispatch(state, std::move(*entered));
  if (auto refusal = oversized_head_refusal(response)) {
    log_request_failure(method, path, refusal->status, TolvekError::message(refusal->body));
    response = std::move(*refusal);
  }
  log_request(method, path, response.status,
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  // Counted under a bounded set of labels: route patterns, fixed endpoints and three kinds.
  const std::string_view label = route != nullptr       ? route->path
                                 : !response.route.empty() ? std::string_view(response.route)
                                 : response.file           ? "static"
                                 : response.status == 404  ? "unmatched"
                                                           : "other";
  observe_answer(*state, AnsweredRequest{method, path, client, label, received, start}, response);
  co_return response;
}

namespace {

Async<HttpResponse> dispatch(std::shared_ptr<const AppState> state, HttpRequest request) {
  const FixedRoute* route = fixed_route(request.path());
  if (route == nullptr && state->config.is_dev) {
    if (request.path() == kOpenInEditorPath) {
      co_return open_in_editor(state->config.root, request, configured_editor(), launch_detached);
    }
    if (request.path() == kSourceFramePath) co_return source_frame_answer(state->config.root, request);
    if (request.path() == kPageStylesPath && page_styles_enabled()) {
      co_return co_await page_styles_endpoint(std::move(state), std::move(request));
    }
  }
  // Metrics are shown only to whom they are meant for; anyone else gets what an unknown path
  // gets, whatever the method, with no hint that the endpoint exists.
  if (route == nullptr || (route->endpoint == Endpoint::Metrics &&
                           !metrics_allowed(request, state->ops->metrics_token))) {
    co_return co_await handle_request(std::move(state), std::move(request));
  }
  if (!method_allowed(*route, request.method)) co_return method_not_allowed(*route);
  switch (route->endpoint) {
    case Endpoint::Hmr: co_return not_an_upgrade();
    case Endpoint::Client: co_return co_await client_bundle(std::move(state), std::move(request));
    case Endpoint::ClientRuntime: co_return co_await client_runtime(std::move(state), std::move(request));
    case Endpoint::Action: co_return co_await action_endpoint(std::move(state), std::move(request));
    case Endpoint::Trace: co_return trace_endpoint(*state, request);
    case Endpoint::Health: co_return health_response(state->ops->health.phase());
    case Endpoint::Metrics: co_return co_await metrics_endpoint(std::move(state));
    case Endpoint::Navigate: co_return co_await navigate_endpoint(std::move(state), std::move(request));
    case Endpoint::NavigateRoute: co_return co_await navigate_route_endpoint(std::move(state), std::move(request));
    case Endpoint::NavigateRoutes: co_return co_await navigate_routes_endpoint(std::move(state), std::move(request));
  }
  co_return text_response(500, "Unknown endpoint");
}

}  // namespace

std::optional<HttpResponse> screen_request(const AllowedHosts& hosts, const HttpRequest& request,
                                          std::string_view base_path) {
  const auto host = request.header("host");
  if (!hosts.allows(host)) return host_refusal(*host);
  if (request.path().starts_with(base_path) && request.path().substr(base_path.size()) == kHmrPath) {
    if (const auto origin = request.header("origin"); origin && !origin_matches_host(*origin, host.value_or(""))) {
      return text_response(403, "Cross-origin hot-reload connection blocked");
    }
  }
  return std::nullopt;
}

RequestHandler make_router(std::shared_ptr<const AppState> state) {
  const auto hosts = std::make_shared<const AllowedHosts>(AllowedHosts::for_server(state->config.host, state->config.is_dev));
  const std::string base = state->config.base_path;
  return RequestHandler{
      [state, base](std::string_view method, std::string_view raw_path) -> std::optional<std::size_t> {
        HttpRequest probe;
        probe.target = raw_path;
        const auto entered = app_request(state->config, std::move(probe));
        if (!entered) return std::nullopt;
        const std::string_view path = entered->path();
        if (fixed_route(path) != nullptr) return request_body_limit(method, path);
        return route_body_limit(*state, path);
      },
      [state](HttpRequest request) { return route_request(state, std::move(request)); },
      base + std::string(kHmrPath),
      [state] { return state->hmr->subscribe(); },
      [hosts, base](const HttpRequest& request) {
        auto refusal = screen_request(*hosts, request, base);
        if (refusal) log_request(request.method, request.path(), refusal->status, 0);
        return refusal;
      },
      [state](const HttpRequest& request) {
        const auto entered = app_request(state->config, request);
        return entered && fixed_route(entered->path()) == nullptr && answers_with_file(*state, entered->path());
      },
      [state](const HttpRequest& request) -> std::shared_ptr<BodySink> {
        if (request.method != "POST" || request.path() != "/__tolvek/action") return nullptr;
        return action_upload_sink(*state, request);
      },
  };
}

}  // namespace tolvek
