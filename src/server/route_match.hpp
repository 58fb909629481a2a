#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "graph/routes.hpp"

namespace tolvek {

/// Route parameters: name to the raw URL segment (never percent-decoded), names in byte order.
using RouteParams = std::map<std::string, std::string>;

/// The route a request path resolved to, with its parameters.
struct RouteMatch {
  RouteEntry route;
  RouteParams params;
};

/// The first route, in manifest order, whose pattern matches `path` (no ranking by specificity).
/// Segments are split at "/" with empty ones dropped; "*name" takes the rest (possibly empty),
/// ":name?" takes a segment when one remains, ":name" takes one, and other segments must equal
/// the request segment byte for byte. Nothing when no route matches.
std::optional<RouteMatch> find_route(std::span<const RouteEntry> routes, std::string_view path);

/// The parameters as the compact JSON object the renderers take ("{}" when there are none).
/// Values are raw URL bytes, so invalid UTF-8 is replaced rather than refused.
std::string params_json(const RouteParams& params);

}  // namespace tolvek
