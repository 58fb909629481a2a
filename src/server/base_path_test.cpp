/*
 * Checks prefix handling against "/app". A table of request targets shows which ones
 * `enter_base_path` accepts and what target and `base_path` they get. Direct examples cover
 * `mounted_address` and the two script writers.
 */
#include "server/base_path.hpp"

#include <gtest/gtest.h>

namespace tolvek {
namespace {

TEST(BasePath, EntersOnlyPathsUnderThePrefixAndKeepsTheQuery) {
  struct Row {
    std::string_view target;
    std::optional<std::string_view> entered;
    std::string_view why;
  };
  // Each row has a raw target, the rewritten target or nullopt when the target lies outside the
  // prefix, and a reason that is printed with any failure.
  const Row rows[] = {
      {"/app", "/", "the prefix alone is the home page"},
      {"/app/", "/", "the prefix with its slash"},
      {"/app?x=1", "/?x=1", "the prefix alone keeps its query"},
      {"/app/notes?a=1&b=2", "/notes?a=1&b=2", "a page keeps its query"},
      {"/app/__tolvek/action?path=/notes", "/__tolvek/action?path=/notes", "an endpoint"},
      {"http://example.com/app/notes?a=1", "/notes?a=1", "an absolute-form target becomes its path and query"},
      {"/app/a%2Fb", "/a%2Fb", "the rest stays undecoded"},
      {"/", std::nullopt, "the site's root is outside"},
      {"/apple", std::nullopt, "a longer first segment is outside"},
      {"/other/app", std::nullopt, "the prefix elsewhere in the path"},
      {"/APP/notes", std::nullopt, "paths are case-sensitive"},
      {"/?/app", std::nullopt, "the prefix in the query only"},
  };
  for (const Row& row : rows) {
    HttpRequest request;
    request.target = row.target;
    const auto entered = enter_base_path("/app", request);
    ASSERT_EQ(entered.has_value(), row.entered.has_value()) << row.why;
    if (!entered) continue;
    EXPECT_EQ(entered->target, *row.entered) << row.why;
    EXPECT_EQ(entered->base_path, "/app") << row.why;
  }
}

TEST(BasePath, MountsAbsolutePathsOfThisSiteOnly) {
  // The query and its escapes (%2F) are carried over verbatim; only the prefix is added.
  EXPECT_EQ(mounted_address("/app", "/__tolvek/client?path=%2F"), "/app/__tolvek/client?path=%2F");
  EXPECT_EQ(mounted_address("/app", "//cdn.example/x.js"), "//cdn.example/x.js");
  EXPECT_EQ(mounted_address("/app", "https://cdn.example/x.js"), "https://cdn.example/x.js");
  EXPECT_EQ(mounted_address("", "/__tolvek/client/a.js"), "/__tolvek/client/a.js");
}

TEST(BasePath, SetsTheGlobalInsideTheHotReloadElement) {
  EXPECT_EQ(with_base_path_global("<script>\nrun();</script>", "/app"),
            "<script>\nglobalThis.__TOLVEK_BASE_PATH__ = \"/app\";\nrun();</script>");
  // With an empty base the element comes back exactly as given.
  EXPECT_EQ(with_base_path_global("<script>\nrun();</script>", ""), "<script>\nrun();</script>");
  EXPECT_EQ(base_path_script("/app"), "<script>globalThis.__TOLVEK_BASE_PATH__ = \"/app\";</script>");
  EXPECT_EQ(base_path_script(""), "");
}

}  // namespace
}  // namespace tolvek
