/*
 * Resolves a request path to the first route, in the given order, whose pattern fits it. Both the
 * pattern and the path are cut into non-empty segments by `segments_of`. `match_pattern` then
 * walks the pattern segments with a cursor into the path segments, filling a name-to-segment map.
 * `find_route` stops at the first route that yields a map, and `params_json` turns that map into
 * the JSON the renderers read.
 */
#include "server/route_match.hpp"

#include <vector>

#include "support/json.hpp"
#include "support/utf8.hpp"

namespace tolvek {
namespace {

// Clamping `npos` to the size and looping while `from <= size` keeps the segment after the last
// slash. For example "/blog//hello/" yields "blog" and "hello", and "" or "//" yields none.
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

// `cursor` is the index of the next unconsumed path segment. A match requires every path segment
// to be consumed, unless a catch-all ends the walk.
std::optional<RouteParams> match_pattern(std::string_view pattern, std::string_view path) {
  const auto wanted = segments_of(pattern);
  const auto given = segments_of(path);
  RouteParams params;
  std::size_t cursor = 0;
  for (const std::string_view segment : wanted) {
    if (segment.starts_with('*')) {
      // Joins the remaining segments with "/". Empty segments were already dropped, so
      // "/docs/a//b" gives "a/b", and no remaining segments give "".
      std::string rest;
      for (std::size_t i = cursor; i < given.size(); ++i) {
        if (i > cursor) rest += '/';
        rest += given[i];
      }
      // `insert_or_assign` lets a repeated name keep its last value.
      params.insert_or_assign(std::string(trim_leading(segment, '*')), std::move(rest));
      return params;  // a catch-all ends the pattern
    }
    // An optional parameter takes a segment whenever one remains, with no backtracking. So
    // "/y/:id?/edit" against "/y/edit" gives "edit" to `id`, and the literal then finds nothing
    // left.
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

}  // namespace

std::optional<RouteMatch> find_route(std::span<const RouteEntry> routes, std::string_view path) {
  for (const RouteEntry& route : routes) {
    if (auto params = match_pattern(route.path, path)) return RouteMatch{route, std::move(*params)};
  }
  return std::nullopt;
}

std::string params_json(const RouteParams& params) {
  ordered_json object = ordered_json::object();
  // `RouteParams` iterates in byte order and `ordered_json` keeps insertion order, so keys come
  // out sorted. Invalid UTF-8 is replaced rather than rejected.
  for (const auto& [name, value] : params) object[lossy_utf8(name)] = lossy_utf8(value);
  return write_compact(object);
}

}  // namespace tolvek
