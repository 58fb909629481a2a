#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "server/app_state.hpp"
#include "server/http/async.hpp"
#include "server/http/http_message.hpp"

namespace tolvek {

/// The path of the endpoint that client-side navigation asks what a URL shows.
inline constexpr std::string_view kNavigatePath = "/__tolvek/navigate";

/// GET /__tolvek/navigate?path=<path and query of a URL on this server>: what the browser's
/// router needs to show that URL in place, as compact JSON with "cache-control: no-store" and
/// the security headers. The page is matched, checked and its `load` run exactly as for a
/// document request (same renderer, request data with that URL as target, deadlines), but no
/// HTML is rendered. Answers, by "kind":
/// - 200 "page": {"kind","route","params","searchParams","pageData","script","css","layouts"}:
///   the route pattern, its parameters, the query as the page receives it, {"data": ...} or null
///   for a page without `load`, the address of the page's client bundle, the page's CSS Modules
///   rules ("" when none) and its layout files (project-relative, outermost first);
/// - 200 "redirect": {"kind","status","location"}: `load` answered with a redirect;
/// - 200 "document": {"kind"}: the URL is not a page the router can show in place (an API route,
///   a `load` answer that is not a redirect, a renderer that gives no navigation record);
/// - 404 "not-found": {"kind"}: no route matches, or `load` called `notFound()`;
/// - 400 "error" for a `path` that is not an origin-form path ("/" but not "//"); 500 "error"
///   when matching or running the page failed, 503 when the renderers are busy: {"kind","status"}
///   and, in development only, "message" with the failure's text (production says nothing more;
///   the failure is logged).
/// Without "path", or with it twice: the query rejection (400). A 200 answer is compressed as
/// the fallback's answers are (`compressed_answer`).
Async<HttpResponse> navigate_endpoint(std::shared_ptr<const AppState> state, HttpRequest request);

/// The path of the endpoint that tells the router, before a page's `load` has answered, which
/// page a URL shows.
inline constexpr std::string_view kNavigateRoutePath = "/__tolvek/navigate-route";

/// GET /__tolvek/navigate-route?path=<path and query of a URL on this server>: the route that
/// URL matches and the address of its page's client bundle, found by matching alone (no
/// renderer runs, no `load`), so that the router can fetch the bundle, and show the route's
/// loading boundary, while `navigate_endpoint` answers. Compact JSON with "cache-control:
/// no-store" and the security headers: 200 {"kind":"page","route","params","script","preload"}
/// ("preload": the addresses of the shared chunks the bundle imports, `client_preload_addresses`); 200
/// {"kind":"document"} for an API route; 404 {"kind":"not-found"}; 400 and 500 "error" as
/// `navigate_endpoint` gives them. Without "path", or with it twice: the query rejection (400).
Async<HttpResponse> navigate_route_endpoint(std::shared_ptr<const AppState> state, HttpRequest request);

/// The path of the endpoint that tells the router, ahead of any click, which pages the links of
/// the page shown lead to.
inline constexpr std::string_view kNavigateRoutesPath = "/__tolvek/navigate-routes";

/// How many paths one navigate-routes request may ask about.
inline constexpr std::size_t kNavigateRoutesLimit = 32;

/// GET /__tolvek/navigate-routes?paths=<paths and queries of URLs on this server, one per line>:
/// for each path, in order, the body `navigate_route_endpoint` answers for it (its status
/// left out: a path that is not an origin-form path is {"kind":"error","status":400}), as
/// 200 {"routes":[...]}: compact JSON with "cache-control: no-store" and the security headers,
/// compressed as the fallback's answers are. Matching alone, as navigate-route: no renderer runs.
/// More than kNavigateRoutesLimit paths: 400 {"kind":"error","status":400}; 500 "error" as
/// `navigate_endpoint` gives it when the routes cannot be read. Without "paths", or with it
/// twice: the query rejection (400).
Async<HttpResponse> navigate_routes_endpoint(std::shared_ptr<const AppState> state, HttpRequest request);

}  // namespace tolvek
