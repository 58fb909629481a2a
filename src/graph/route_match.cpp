#include "graph/route_match.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <vector>

#include "support/json.hpp"
#include "support/utf8.hpp"

namespace tolvek {
namespace {

std::vector<std::string_view> segments_of(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t from = 0;
  while (from <= path.size()) {
    const std::size_t slash = std::min(path.find('/', from), path.size());
    if (slash > from) segments.push_back(path.substr(from, slash - from));
    from = slash + 1;
  }
  return segments;
}

std::string_view trim_leading(std::string_view text, char c) {
  while (!text.empty() && text.front() == c) text.remove_prefix(1);
  return text;
}

std::string_view trim_trailing(std::string_view text, char c) {
  while (!text.empty() && text.back() == c) text.remove_suffix(1);
  return text;
}

std::optional<RouteParams> match_pattern(std::string_view pattern, std::string_view path) {
  const auto wanted = segments_of(pattern);
  const auto given = segments_of(path);
  RouteParams params;
  std::size_t cursor = 0;
  for (const std::string_view segment : wanted) {
    if (segment.starts_with('*')) {
      std::string rest;
      for (std::size_t i = cursor; i < given.size(); ++i) {
        if (i > cursor) rest += '/';
        rest += given[i];
      }
      params.insert_or_assign(std::string(trim_leading(segment, '*')), std::move(rest));
      return params;  // a catch-all ends the pattern
    }
    if (segment.starts_with(':') && segment.ends_with('?')) {
      if (cursor < given.size()) {
        params.insert_or_assign(std::string(trim_trailing(trim_leading(segment, ':'), '?')),
                                std::string(given[cursor]));
        ++cursor;
      }
      continue;
    }
    if (cursor >= given.size()) return std::nullopt;
    if (segment.starts_with(':')) {
      params.insert_or_assign(std::string(trim_leading(segment, ':')), std::string(given[cursor]));
    } else if (segment != given[cursor]) {
      return std::nullopt;
    }
    ++cursor;
  }
  if (cursor != given.size()) return std::nullopt;
  return params;
}

enum class Token : std::uint8_t { Static, Dynamic, Optional, CatchAll };  // in ranking order

// How match_pattern treats a pattern segment.
Token token_of(std::string_view segment) {
  if (segment.starts_with('*')) return Token::CatchAll;
  if (segment.starts_with(':')) return segment.ends_with('?') ? Token::Optional : Token::Dynamic;
  return Token::Static;
}

// The pattern's segments as match_pattern reads them: nothing after a catch-all.
std::vector<std::string_view> pattern_segments(std::string_view pattern) {
  std::vector<std::string_view> segments = segments_of(pattern);
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (token_of(segments[i]) == Token::CatchAll) {
      segments.resize(i + 1);
      break;
    }
  }
  return segments;
}

// True when pattern `a` is tried before `b` under the specific order (a strict weak order).
bool more_specific(std::string_view a, std::string_view b) {
  const auto left = pattern_segments(a);
  const auto right = pattern_segments(b);
  for (std::size_t i = 0; i < left.size() && i < right.size(); ++i) {
    const Token x = token_of(left[i]);
    const Token y = token_of(right[i]);
    if (x != y) return x < y;
  }
  return left.size() < right.size();
}

// Indices of `routes` in the order they are tried.
std::vector<std::size_t> matching_order(std::span<const RouteEntry> routes, RouteOrder order) {
  std::vector<std::size_t> indices(routes.size());
  for (std::size_t i = 0; i < indices.size(); ++i) indices[i] = i;
  if (order == RouteOrder::Specific) {
    std::ranges::stable_sort(indices, [&](std::size_t a, std::size_t b) {
      return more_specific(routes[a].path, routes[b].path);
    });
  }
  return indices;
}

// The routes as a tree of pattern segments, so that the first route to match a path is found
// without trying every route. Matching follows match_pattern: literals by bytes, a parameter
// takes one segment, an optional one takes a segment whenever one remains (no backtracking), a
// catch-all takes the rest.
class RouteTree {
 public:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  /// Adds the route tried at position `rank` with pattern segments `segments`.
  void add(std::span<const std::string_view> segments, std::size_t rank) {
    Node* node = &root_;
    for (const std::string_view segment : segments) {
      switch (token_of(segment)) {
        case Token::CatchAll: node->catch_all = std::min(node->catch_all, rank); return;
        case Token::Dynamic: node = child(node->dynamic); break;
        case Token::Optional: node = child(node->optional); break;
        case Token::Static: node = child(node->statics[std::string(segment)]); break;
      }
    }
    node->end = std::min(node->end, rank);
  }

  /// The smallest rank of a route matching the path made of `segments`, or kNone.
  std::size_t first_match(std::span<const std::string_view> segments) const {
    std::size_t best = kNone;
    visit(root_, segments, best);
    return best;
  }

 private:
  struct Node {
    std::map<std::string, std::unique_ptr<Node>, std::less<>> statics;
    std::unique_ptr<Node> dynamic;
    std::unique_ptr<Node> optional;
    std::size_t end = kNone;        // the first route whose pattern ends here
    std::size_t catch_all = kNone;  // the first route whose catch-all stands here
  };

  static Node* child(std::unique_ptr<Node>& slot) {
    if (!slot) slot = std::make_unique<Node>();
    return slot.get();
  }

  static void visit(const Node& node, std::span<const std::string_view> rest, std::size_t& best) {
    best = std::min(best, node.catch_all);
    if (node.optional) visit(*node.optional, rest.empty() ? rest : rest.subspan(1), best);
    if (rest.empty()) {
      best = std::min(best, node.end);
      return;
    }
    if (node.dynamic) visit(*node.dynamic, rest.subspan(1), best);
    if (auto it = node.statics.find(rest.front()); it != node.statics.end()) visit(*it->second, rest.subspan(1), best);
  }

  Node root_;
};

// Request paths, as segment lists, that stand for every path `segments` matches: each parameter
// holds a value no literal can equal (a NUL byte, which no folder name holds), an optional one is
// present or absent, a catch-all takes 0 to `longest` + 1 segments. A route that matches one of
// them matches every path of the same shape, and beyond `longest` segments only catch-alls match.
std::vector<std::vector<std::string_view>> sample_paths(std::span<const std::string_view> segments,
                                                        std::size_t longest) {
  static constexpr std::string_view kAny("\0", 1);
  static constexpr std::size_t kMaxSamples = 256;  // a pattern of many optional segments is left out
  std::vector<std::vector<std::string_view>> paths(1);  // one empty path
  for (const std::string_view segment : segments) {
    const Token token = token_of(segment);
    std::vector<std::vector<std::string_view>> next;
    for (auto& path : paths) {
      if (token == Token::Static || token == Token::Dynamic) {
        path.push_back(token == Token::Static ? segment : kAny);
        next.push_back(std::move(path));
      } else if (token == Token::Optional) {
        next.push_back(path);
        path.push_back(kAny);
        next.push_back(std::move(path));
      } else {
        for (std::size_t n = 0; n <= longest + 1; ++n) {
          next.push_back(path);
          next.back().insert(next.back().end(), n, kAny);
        }
      }
    }
    if (next.size() > kMaxSamples) return {};
    paths = std::move(next);
  }
  return paths;
}

std::string join_path(std::span<const std::string_view> segments) {
  std::string path = "/";
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) path += '/';
    path += segments[i];
  }
  return path;
}

std::string describe(const RouteEntry& route) { return route.path + " (" + route.id + ")"; }

}  // namespace

RouteOrder route_order() {
  static const RouteOrder order = [] {
    const char* value = std::getenv("TOLVEK_ROUTE_ORDER");
    return value != nullptr && std::string_view(value) == "specific" ? RouteOrder::Specific : RouteOrder::Manifest;
  }();
  return order;
}

std::optional<RouteMatch> find_route(std::span<const RouteEntry> routes, std::string_view path, RouteOrder order) {
  const RouteEntry* best = nullptr;
  std::optional<RouteParams> best_params;
  for (const RouteEntry& route : routes) {
    auto params = match_pattern(route.path, path);
    if (!params) continue;
    if (order == RouteOrder::Manifest) return RouteMatch{route, std::move(*params)};
    if (best == nullptr || more_specific(route.path, best->path)) {
      best = &route;
      best_params = std::move(params);
    }
  }
  if (best == nullptr) return std::nullopt;
  return RouteMatch{*best, std::move(*best_params)};
}

std::optional<RouteMatch> find_route(std::span<const RouteEntry> routes, std::string_view path) {
  return find_route(routes, path, route_order());
}

std::vector<ShadowedRoute> shadowed_routes(std::span<const RouteEntry> routes, RouteOrder order) {
  const std::vector<std::size_t> tried = matching_order(routes, order);
  std::vector<std::vector<std::string_view>> segments(routes.size());
  std::size_t longest = 0;
  RouteTree tree;
  for (std::size_t rank = 0; rank < tried.size(); ++rank) {
    auto& own = segments[tried[rank]];
    own = pattern_segments(routes[tried[rank]].path);
    longest = std::max(longest, own.size());
    tree.add(own, rank);
  }

  std::vector<ShadowedRoute> found;
  for (std::size_t rank = 0; rank < tried.size(); ++rank) {
    const std::size_t index = tried[rank];
    const RouteEntry& route = routes[index];
    ShadowedRoute shadowed{index, {}};
    bool reported = true;
    bool any = false;
    for (const auto& sample : sample_paths(segments[index], longest)) {
      // With its greedy optional segments a pattern need not match every sample it gives.
      if (!match_pattern(route.path, join_path(sample))) continue;
      any = true;
      const std::size_t first = tree.first_match(sample);
      // Reached by this sample, or taken by a route of the same pattern: nothing to report.
      if (first >= rank || routes[tried[first]].path == route.path) {
        reported = false;
        break;
      }
      if (std::ranges::find(shadowed.shadowed_by, tried[first]) == shadowed.shadowed_by.end()) {
        shadowed.shadowed_by.push_back(tried[first]);
      }
    }
    if (any && reported) found.push_back(std::move(shadowed));
  }
  std::ranges::sort(found, {}, &ShadowedRoute::route);
  return found;
}

std::string shadow_warning(std::span<const RouteEntry> routes, const ShadowedRoute& shadowed, RouteOrder order) {
  std::string by;
  for (std::size_t i = 0; i < shadowed.shadowed_by.size(); ++i) {
    if (i > 0) by += " and ";
    by += describe(routes[shadowed.shadowed_by[i]]);
  }
  std::string out = "warning: route " + describe(routes[shadowed.route]) + " is never served: " + by +
                    (shadowed.shadowed_by.size() > 1 ? " match" : " matches") +
                    " all of its paths first; rename one of them";
  if (order == RouteOrder::Manifest) {
    out += ", or set TOLVEK_ROUTE_ORDER=specific to try static segments before dynamic ones";
  }
  return out;
}

std::string params_json(const RouteParams& params) {
  ordered_json object = ordered_json::object();
  for (const auto& [name, value] : params) object[lossy_utf8(name)] = lossy_utf8(value);
  return write_compact(object);
}

}  // namespace tolvek
