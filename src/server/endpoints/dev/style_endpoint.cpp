/*
 * Serves the development style endpoint. It checks the method and the origin, reads a single path
 * field, and matches that path against the routes of the current snapshot. For a page route it
 * awaits the page's rendered styles and returns them as uncached CSS, and 500 answers carry
 * failure_text.
 */
#include "server/endpoints/dev/style_endpoint.hpp"

#include <cstdlib>

#include "graph/routes.hpp"
#include "server/guard/action_checks.hpp"
#include "server/failure_answer.hpp"
#include "server/http/query.hpp"
#include "server/http/security_headers.hpp"
#include "server/page/page_render.hpp"
#include "graph/route_match.hpp"

namespace tolvek {

bool page_styles_enabled() {
  const char* setting = std::getenv("TOLVEK_HMR_STYLES");
  // An unset variable, or any value other than exactly "page", keeps the endpoint on. The
  // comparison is case-sensitive, so "Page" also keeps it on.
  return setting == nullptr || std::string_view(setting) != "page";
}

Async<HttpResponse> page_styles_endpoint(std::shared_ptr<const AppState> state, HttpRequest request) {
  if (request.method != "GET" && request.method != "HEAD") {
    HttpResponse refused = text_response(405, "Method not allowed");
    refused.headers.emplace_back("allow", "GET,HEAD");
    co_return refused;
  }
  // The origin is checked before the query is decoded, so a cross-origin request never reaches
  // route matching or style rendering.
  if (!proves_same_origin(request.headers)) co_return text_response(403, "Cross-origin style request blocked");
  auto fields = decode_query_fields(request.query(), {"path"});
  if (!fields) co_return std::move(fields.error());
  const std::string path = fields->at("path");
  const ServerConfig& config = state->config;
  const auto failed = [&](const TolvekError& error) {
    return text_response(500, failure_text(config, request.method, request.path(), 500, error));
  };
  // A route discovery failure is held in the snapshot as an error, and it becomes a 500 here.
  const auto routes = state->snapshots->current()->routes;
  if (!routes) co_return failed(routes.error());
  const auto match = find_route((*routes)->routes, path);
  // A route that matches but is not a page also gets 404, since only pages have style elements to
  // swap.
  if (!match || match->route.kind != RouteKind::Page) co_return text_response(404, "No page at this path");
  auto css = co_await render_page_styles(config, match->route, path, match->params);
  if (!css) co_return failed(css.error());
  co_return with_security_headers(
      HttpResponse{200, {{"content-type", "text/css; charset=utf-8"}, {"cache-control", "no-store"}}, std::move(*css)});
}

}  // namespace tolvek
