#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "graph/routes.hpp"

namespace tolvek {

/// Route parameters: name to the raw URL segment (never percent-decoded), names in byte order.
using RouteParams = std::map<std::string, std::string>;

/// The route a request path resolved to, with its parameters.
struct RouteMatch {
  RouteEntry route;
  RouteParams params;
};

/// The order in which routes are tried against a request path.
enum class RouteOrder {
  Manifest,  // manifest order (sorted by pattern bytes, then id): the first route that matches wins
  Specific,  // static segments before dynamic ones before optional ones before catch-alls, segment
             // by segment from the left; a pattern before its own longer continuations; ties in
             // manifest order
};

/// `Specific` when the environment variable TOLVEK_ROUTE_ORDER is "specific", else `Manifest`.
/// Read once per process: every request of a server uses the same order.
RouteOrder route_order();

/// The first route, in `order`, whose pattern matches `path`. Segments are split at "/" with
/// empty ones dropped; "*name" takes the rest (possibly empty), ":name?" takes a segment when one
/// remains, ":name" takes one, and other segments must equal the request segment byte for byte.
/// Nothing when no route matches.
std::optional<RouteMatch> find_route(std::span<const RouteEntry> routes, std::string_view path,
                                     RouteOrder order);
/// `find_route` in the order of `route_order()`.
std::optional<RouteMatch> find_route(std::span<const RouteEntry> routes, std::string_view path);

/// A route that no request path reaches, because routes tried before it (in the order given)
/// match every path it matches.
struct ShadowedRoute {
  std::size_t route;                  // index into the routes
  std::vector<std::size_t> shadowed_by;  // indices of the routes that take its paths, in order
};

/// Every route whose paths are all taken by routes with other patterns tried before it, in
/// manifest order. A route whose pattern another route shares (a page and an API route at one
/// path) is not reported: the two are told apart by their files, not by their paths.
std::vector<ShadowedRoute> shadowed_routes(std::span<const RouteEntry> routes, RouteOrder order);

/// The warning for one shadowed route: "warning: route /blog/new (app/blog/new/page) is never
/// served: /blog/:slug (app/blog/[slug]/page) matches its paths first ..." (one line, no break).
std::string shadow_warning(std::span<const RouteEntry> routes, const ShadowedRoute& shadowed, RouteOrder order);

/// The parameters as the compact JSON object the renderers take ("{}" when there are none).
/// Values are raw URL bytes, so invalid UTF-8 is replaced rather than refused.
std::string params_json(const RouteParams& params);

}  // namespace tolvek
