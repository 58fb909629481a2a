#include "server/router.hpp"

#include <array>

#include "server/request_handling.hpp"
#include "server/security_headers.hpp"
#include "server/trace.hpp"

namespace tolvek {
namespace {

enum class Endpoint { Hmr, Client, Action, Trace };

struct FixedRoute {
  std::string_view path;
  std::string_view method;
  Endpoint endpoint;
};

constexpr std::array<FixedRoute, 4> kFixedRoutes{{
    {"/__tolvek/hmr", "GET", Endpoint::Hmr},
    {"/__tolvek/client", "GET", Endpoint::Client},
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

// The hot-reload socket, the development client bundles and server actions are built in
// their own modules; until they exist their endpoints say so plainly.
HttpResponse not_available_yet(std::string_view what) {
  return with_security_headers(
      text_response(503, std::string(what) + " is not available yet in this version of tolvek"));
}

}  // namespace

std::optional<std::size_t> request_body_limit(std::string_view method, std::string_view path) {
  if (method == "POST" && path == "/__tolvek/action") return kActionBodyLimit;
  return std::nullopt;
}

Async<HttpResponse> route_request(std::shared_ptr<const AppState> state, HttpRequest request) {
  const FixedRoute* route = fixed_route(request.path());
  if (route == nullptr) co_return co_await handle_request(std::move(state), std::move(request));
  if (!method_allowed(*route, request.method)) co_return method_not_allowed(*route);
  switch (route->endpoint) {
    case Endpoint::Hmr: co_return not_available_yet("Hot reload");
    case Endpoint::Client: co_return not_available_yet("The development client bundle endpoint");
    case Endpoint::Action: co_return not_available_yet("Server action execution");
    case Endpoint::Trace: co_return trace_endpoint(*state, request);
  }
  co_return text_response(500, "Unknown endpoint");
}

RequestHandler make_router(std::shared_ptr<const AppState> state) {
  return RequestHandler{
      [](std::string_view method, std::string_view path) { return request_body_limit(method, path); },
      [state = std::move(state)](HttpRequest request) { return route_request(state, std::move(request)); },
  };
}

}  // namespace tolvek
