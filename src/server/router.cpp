#include "server/router.hpp"

#include <array>
#include <chrono>

#include "server/http/security_headers.hpp"
#include "server/render/action.hpp"
#include "server/render/client_bundle.hpp"
#include "server/render/client_runtime.hpp"
#include "server/request_handling.hpp"
#include "server/request_log.hpp"
#include "server/source_endpoints.hpp"
#include "server/trace.hpp"

namespace tolvek {
namespace {

enum class Endpoint { Hmr, Client, ClientRuntime, Action, Trace };

struct FixedRoute {
  std::string_view path;
  std::string_view method;
  Endpoint endpoint;
};

// "/__tolvek/client-runtime" serves the React prelude that development bundles with Fast Refresh
// import instead of carrying it.
constexpr std::array<FixedRoute, 5> kFixedRoutes{{
    {"/__tolvek/hmr", "GET", Endpoint::Hmr},
    {"/__tolvek/client", "GET", Endpoint::Client},
    {"/__tolvek/client-runtime", "GET", Endpoint::ClientRuntime},
    {"/__tolvek/action", "POST", Endpoint::Action},
    {"/__tolvek/trace", "GET", Endpoint::Trace},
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

// Hands the request to its endpoint, or to the fallback.
Async<HttpResponse> dispatch(std::shared_ptr<const AppState> state, HttpRequest request);

}  // namespace

std::optional<std::size_t> request_body_limit(std::string_view method, std::string_view path) {
  if (method == "POST" && path == "/__tolvek/action") return kActionBodyLimit;
  return std::nullopt;
}

Async<HttpResponse> route_request(std::shared_ptr<const AppState> state, HttpRequest request) {
  const auto start = std::chrono::steady_clock::now();
  const std::string method = request.method;
  const std::string path(request.path());
  HttpResponse response = co_await dispatch(std::move(state), std::move(request));
  log_request(method, path, response.status,
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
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
  }
  if (route == nullptr) co_return co_await handle_request(std::move(state), std::move(request));
  if (!method_allowed(*route, request.method)) co_return method_not_allowed(*route);
  switch (route->endpoint) {
    case Endpoint::Hmr: co_return not_an_upgrade();
    case Endpoint::Client: co_return co_await client_bundle(std::move(state), std::move(request));
    case Endpoint::ClientRuntime: co_return co_await client_runtime(std::move(state), std::move(request));
    case Endpoint::Action: co_return co_await action_endpoint(std::move(state), std::move(request));
    case Endpoint::Trace: co_return trace_endpoint(*state, request);
  }
  co_return text_response(500, "Unknown endpoint");
}

}  // namespace

RequestHandler make_router(std::shared_ptr<const AppState> state) {
  return RequestHandler{
      [state](std::string_view method, std::string_view path) -> std::optional<std::size_t> {
        if (fixed_route(path) != nullptr) return request_body_limit(method, path);
        return route_body_limit(*state, path);
      },
      [state](HttpRequest request) { return route_request(state, std::move(request)); },
      "/__tolvek/hmr",
      [state] { return state->hmr->subscribe(); },
  };
}

}  // namespace tolvek
