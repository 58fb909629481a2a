/*
 * Table-driven tests for route matching, shadow detection, the shadow warning and the parameter
 * JSON. Each row lists its patterns already in manifest order, because the helpers below keep the
 * given order and never sort, and the expected outcome only holds for that order. Each row carries
 * a `why` text that SCOPED_TRACE attaches to any failure, so a broken row is named in the output.
 * The two-argument find_route calls use the default order, so they expect TOLVEK_ROUTE_ORDER not
 * to be "specific" in the test environment.
 */
#include "graph/route_match.hpp"

#include <gtest/gtest.h>

namespace tolvek {
namespace {

// Builds a Page entry whose id comes from the pattern: "/blog/new" gives "app/blog/new/page", and
// "/" gives "app//page". The remaining fields stay value-initialised.
RouteEntry route(std::string path) {
  RouteEntry entry{};
  entry.id = "app" + path + "/page";
  entry.path = std::move(path);
  entry.kind = RouteKind::Page;
  return entry;
}

// These rows use the default order, so the expectations are first-match-wins results: a literal
// listed after a parameter never gets its path.
TEST(FindRoute, MatchesInManifestOrder) {
  struct Row {
    std::vector<std::string> patterns;  // in manifest order (sorted by bytes: ':' before letters)
    std::string_view path;
    std::optional<std::string_view> pattern;  // nothing: no route matches
    RouteParams params;
    const char* why;
  };
  // Two rows show that an optional parameter is greedy: for "/y/:id?/edit" the path "/y/edit"
  // fails because ":id?" consumes "edit" and the literal has nothing left, while "/y/1/edit"
  // matches with id "1".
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
      // The streamed path is only evaluated when the expectation fails, which means a match
      // exists, so the dereference names the unexpected route without touching an empty optional.
      EXPECT_FALSE(match) << match->route.path;
      continue;
    }
    // ASSERT rather than EXPECT, because an empty optional would be dereferenced below; a failure
    // ends the whole test, so later rows go unchecked.
    ASSERT_TRUE(match);
    EXPECT_EQ(match->route.path, *row.pattern);
    // RouteParams is an ordered map, so equality compares names and raw values whatever order they
    // were inserted in.
    EXPECT_EQ(match->params, row.params);
  }
}

// An empty span gives no match rather than an error.
TEST(FindRoute, EmptyManifestMatchesNothing) { EXPECT_FALSE(find_route({}, "/")); }

// Keeps the given order and sorts nothing, so callers must list patterns in manifest order.
std::vector<RouteEntry> routes_of(const std::vector<std::string>& patterns) {
  std::vector<RouteEntry> routes;
  for (const auto& pattern : patterns) routes.push_back(route(pattern));
  return routes;
}

// These rows are ones where the specific ranking picks a different route than first match would.
// For example, "/blog/new" reaches the literal route even though "/blog/:slug" comes first.
TEST(FindRoute, SpecificOrderRanksStaticBeforeDynamicBeforeCatchAll) {
  struct Row {
    std::vector<std::string> patterns;  // in manifest order
    std::string_view path;
    std::string_view pattern;
    const char* why;
  };
  const Row rows[] = {
      {{"/blog/:slug", "/blog/new"}, "/blog/new", "/blog/new", "a literal beats a parameter"},
      {{"/blog/:slug", "/blog/new"}, "/blog/old", "/blog/:slug", "the parameter still takes the rest"},
      {{"/docs/*rest", "/docs/:page"}, "/docs/a", "/docs/:page", "a parameter beats a catch-all"},
      {{"/docs/*rest", "/docs/:page"}, "/docs/a/b", "/docs/*rest", "only the catch-all takes two segments"},
      {{"/shop/:c?", "/shop/:c"}, "/shop/hats", "/shop/:c", "a parameter beats an optional one"},
      {{"/*all", "/"}, "/", "/", "a pattern beats its own longer continuation"},
      {{"/:a/x", "/b/:c"}, "/b/x", "/b/:c", "decided by the first segment that differs"},
      {{"/:a/:b", "/:c/:d"}, "/p/q", "/:a/:b", "ties keep manifest order"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    const auto routes = routes_of(row.patterns);
    // The order is passed explicitly, so these rows do not depend on TOLVEK_ROUTE_ORDER.
    const auto match = find_route(routes, row.path, RouteOrder::Specific);
    ASSERT_TRUE(match);
    EXPECT_EQ(match->route.path, row.pattern);
  }
  // The manifest order remains the default.
  const auto routes = routes_of({"/blog/:slug", "/blog/new"});
  EXPECT_EQ(find_route(routes, "/blog/new", RouteOrder::Manifest)->route.path, "/blog/:slug");
  // This gives the same answer as the explicit Manifest call only while TOLVEK_ROUTE_ORDER is not
  // "specific".
  EXPECT_EQ(find_route(routes, "/blog/new")->route.path, "/blog/:slug");
}

// Each result is reduced to a text line, so a mismatch shows the whole list at once. The Manifest
// and Specific rows for the same patterns show that shadowing depends on the order passed.
TEST(ShadowedRoutes, NamesEachRouteNoPathReachesAndTheRoutesThatTakeItsPaths) {
  struct Row {
    std::vector<std::string> patterns;  // in manifest order
    RouteOrder order;
    // "hidden <- by, by" per shadowed route, in manifest order
    std::vector<std::string> expected;
    const char* why;
  };
  const Row rows[] = {
      {{"/blog/:slug", "/blog/new"}, RouteOrder::Manifest, {"/blog/new <- /blog/:slug"},
       "the reported case: a static sibling after a parameter"},
      {{"/blog/:slug", "/blog/new"}, RouteOrder::Specific, {}, "the specific order serves both"},
      {{"/blog/1", "/blog/:slug"}, RouteOrder::Manifest, {}, "a digit sorts before ':': the literal comes first"},
      {{"/*all", "/a", "/a/:b"}, RouteOrder::Manifest, {"/a <- /*all", "/a/:b <- /*all"},
       "a root catch-all takes everything after it"},
      {{"/*all", "/a"}, RouteOrder::Specific, {}, "unless ranked last"},
      {{"/docs/*rest", "/docs/:page"}, RouteOrder::Manifest, {"/docs/:page <- /docs/*rest"},
       "a catch-all covers one segment too"},
      {{"/docs/:page", "/docs/*rest"}, RouteOrder::Manifest, {},
       "a catch-all still takes zero and two segments after a parameter"},
      {{"/a/:x?", "/a", "/a/b"}, RouteOrder::Manifest, {"/a <- /a/:x?", "/a/b <- /a/:x?"},
       "an optional parameter covers both its shapes"},
      {{"/a/*r", "/a/:x?"}, RouteOrder::Manifest, {"/a/:x? <- /a/*r"}, "an optional one is covered by a catch-all"},
      {{"/a", "/a/:b", "/a/:x?"}, RouteOrder::Manifest, {"/a/:x? <- /a, /a/:b"},
       "each shape taken by another route: both are named"},
      {{"/a/:x?", "/a/:x?"}, RouteOrder::Manifest, {}, "the same pattern twice is not reported (page and API)"},
      {{"/:a/x", "/b/:c"}, RouteOrder::Manifest, {}, "overlapping patterns, each with paths of its own"},
      {{"/y/:id?/edit", "/y/:n/edit"}, RouteOrder::Manifest, {"/y/:n/edit <- /y/:id?/edit"},
       "an optional segment before a literal always takes a segment"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    const auto routes = routes_of(row.patterns);
    std::vector<std::string> found;
    for (const ShadowedRoute& shadowed : shadowed_routes(routes, row.order)) {
      // Formats one result as "hidden <- by, by" through the indices back into routes. For
      // example, in {"/blog/:slug", "/blog/new"}, route 1 shadowed by route 0 gives "/blog/new <-
      // /blog/:slug".
      std::string line = routes[shadowed.route].path + " <- ";
      for (std::size_t i = 0; i < shadowed.shadowed_by.size(); ++i) {
        line += (i > 0 ? ", " : "") + routes[shadowed.shadowed_by[i]].path;
      }
      found.push_back(line);
    }
    EXPECT_EQ(found, row.expected);
  }
}

// Checks the exact one-line text in both orders. Under Manifest the warning ends with the
// TOLVEK_ROUTE_ORDER hint and under Specific it does not. Two shadowing routes are joined with
// "and" and take the verb "match".
TEST(ShadowedRoutes, WarningNamesBothRoutesAndTheSwitch) {
  const auto routes = routes_of({"/blog/:slug", "/blog/new"});
  const auto shadowed = shadowed_routes(routes, RouteOrder::Manifest);
  ASSERT_EQ(shadowed.size(), 1u);
  EXPECT_EQ(shadow_warning(routes, shadowed[0], RouteOrder::Manifest),
            "warning: route /blog/new (app/blog/new/page) is never served: /blog/:slug (app/blog/:slug/page) "
            "matches all of its paths first; rename one of them, or set TOLVEK_ROUTE_ORDER=specific to try "
            "static segments before dynamic ones");
  const auto both = routes_of({"/a", "/a/:b", "/a/:x?"});
  const auto twice = shadowed_routes(both, RouteOrder::Specific);
  ASSERT_EQ(twice.size(), 1u);
  EXPECT_EQ(shadow_warning(both, twice[0], RouteOrder::Specific),
            "warning: route /a/:x? (app/a/:x?/page) is never served: /a (app/a/page) and /a/:b (app/a/:b/page) "
            "match all of its paths first; rename one of them");
}

// The map orders names by bytes, so "a" is written before "z" whatever the literal order. The
// embedded quote is escaped, and the lone 0xFF byte, invalid as UTF-8, comes out as the three
// bytes of U+FFFD.
TEST(ParamsJson, CompactObjectInNameOrder) {
  EXPECT_EQ(params_json({}), "{}");
  EXPECT_EQ(params_json({{"z", "1"}, {"a", "x\"y"}}), R"({"a":"x\"y","z":"1"})");
  EXPECT_EQ(params_json({{"p", "\xff"}}), "{\"p\":\"\xEF\xBF\xBD\"}");
}

}  // namespace
}  // namespace tolvek
