/*
 * Table-driven tests of `find_route`. Each row gives patterns in manifest order, a request path,
 * the pattern expected to win or none, the expected parameters and a reason shown through
 * `SCOPED_TRACE`. The rows pin down first-match order with no specificity ranking, the dropping of
 * empty segments, undecoded segments, catch-alls, optional parameters without backtracking,
 * case-sensitive literals and the stripping of name markers. Further tests cover an empty manifest
 * and the ordering, escaping and UTF-8 replacement of `params_json`.
 */
#include "server/route_match.hpp"

#include <gtest/gtest.h>

namespace tolvek {
namespace {

// Only `path` takes part in matching. The id is derived from it, so "/blog/:slug" gives
// "app/blog/:slug/page".
RouteEntry route(std::string path) {
  RouteEntry entry{};
  entry.id = "app" + path + "/page";
  entry.path = std::move(path);
  entry.kind = RouteKind::Page;
  return entry;
}

TEST(FindRoute, MatchesInManifestOrder) {
  struct Row {
    std::vector<std::string> patterns;  // in manifest order (sorted by bytes: ':' before letters)
    std::string_view path;
    std::optional<std::string_view> pattern;  // nothing: no route matches
    RouteParams params;
    const char* why;
  };
  const Row rows[] = {
      {{"/"}, "/", "/", {}, "the root"},
      {{"/"}, "", "/", {}, "the empty path is the root"},
      {{"/"}, "//", "/", {}, "only empty segments"},
      {{"/", "/:id", "/about"}, "/about", "/:id", {{"id", "about"}}, "first match wins, no specificity ranking"},
      {{"/blog/:slug", "/blog/new"}, "/blog/new", "/blog/:slug", {{"slug", "new"}}, "':' sorts before 'n'"},
      {{"/blog/:slug"}, "/blog//hello/", "/blog/:slug", {{"slug", "hello"}}, "empty segments are dropped"},
      {{"/blog/:slug"}, "/blog/hello%20world", "/blog/:slug", {{"slug", "hello%20world"}}, "segments stay undecoded"},
      {{"/blog/:slug"}, "/blog", std::nullopt, {}, "a parameter needs a segment"},
      {{"/docs/*path"}, "/docs", "/docs/*path", {{"path", ""}}, "a catch-all may take nothing"},
      {{"/docs/*path"}, "/docs/a/b", "/docs/*path", {{"path", "a/b"}}, "a catch-all takes the rest"},
      {{"/files/*rest/ignored"}, "/files/a/b", "/files/*rest/ignored", {{"rest", "a/b"}},
       "segments after a catch-all are not examined"},
      {{"/shop/:category?"}, "/shop", "/shop/:category?", {}, "an optional parameter may be absent"},
      {{"/shop/:category?"}, "/shop/hats", "/shop/:category?", {{"category", "hats"}},
       "an optional parameter takes a segment"},
      {{"/shop/:category?"}, "/shop/hats/red", std::nullopt, {}, "left-over segments fail the match"},
      {{"/blog"}, "/Blog", std::nullopt, {}, "literals are case-sensitive"},
      {{"/x/:a/:a"}, "/x/1/2", "/x/:a/:a", {{"a", "2"}}, "a repeated name keeps the last value"},
      {{"/y/:id?/edit"}, "/y/edit", std::nullopt, {}, "an optional parameter takes the segment a literal needed"},
      {{"/y/:id?/edit"}, "/y/1/edit", "/y/:id?/edit", {{"id", "1"}}, "optional then literal"},
      {{"/::id??"}, "/v", "/::id??", {{"id", "v"}}, "all leading ':' and trailing '?' are stripped"},
      {{"/**rest"}, "/a", "/**rest", {{"rest", "a"}}, "all leading '*' are stripped"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    std::vector<RouteEntry> routes;
    for (const auto& pattern : row.patterns) routes.push_back(route(pattern));
    const auto match = find_route(routes, row.path);
    if (!row.pattern) {
      // The message is evaluated only when a match was found unexpectedly, so `match` holds a
      // value when it is dereferenced.
      EXPECT_FALSE(match) << match->route.path;
      continue;
    }
    // `ASSERT_TRUE` ends the test on failure, so the dereferences below run only with a match.
    ASSERT_TRUE(match);
    EXPECT_EQ(match->route.path, *row.pattern);
    EXPECT_EQ(match->params, row.params);
  }
}

// `{}` converts to an empty span, and a loop over no routes returns nothing.
TEST(FindRoute, EmptyManifestMatchesNothing) { EXPECT_FALSE(find_route({}, "/")); }

TEST(ParamsJson, CompactObjectInNameOrder) {
  EXPECT_EQ(params_json({}), "{}");
  // "a" sorts before "z" because `RouteParams` is a `std::map`, and the embedded quote is escaped
  // in the output.
  EXPECT_EQ(params_json({{"z", "1"}, {"a", "x\"y"}}), R"({"a":"x\"y","z":"1"})");
  // A lone 0xFF byte is not valid UTF-8, so it becomes the three-byte replacement character
  // U+FFFD.
  EXPECT_EQ(params_json({{"p", "\xff"}}), "{\"p\":\"\xEF\xBF\xBD\"}");
}

}  // namespace
}  // namespace tolvek
