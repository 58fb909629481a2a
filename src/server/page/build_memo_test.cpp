#include "server/page/build_memo.hpp"

#include <gtest/gtest.h>

#include "support/test_dir.hpp"

namespace tolvek {
namespace {

ServerConfig production_config(const TestDir& dir) { return ServerConfig::production(dir.path(), "127.0.0.1", 0); }

TEST(BuildMemo, KeepsPagesByRouteFileAndWholeTargetAndForgetsThemAllWhenFull) {
  BuildMemo memo(RouteManifest{});
  const std::string plain = BuildMemo::page_key("app/page.tsx", "/");
  const std::string query = BuildMemo::page_key("app/page.tsx", "/?tab=2");
  memo.keep_page(plain, "<p>plain</p>");
  EXPECT_EQ(memo.page(plain), "<p>plain</p>");
  EXPECT_EQ(memo.page(query), std::nullopt);  // a query is part of what the page may show

  // Past the bound everything kept so far goes, so memory stays bounded whatever is requested.
  for (std::size_t i = 0; i < kMaxKeptPages; ++i) memo.keep_page(BuildMemo::page_key("app/page.tsx", "/?n=" + std::to_string(i)), "x");
  EXPECT_EQ(memo.page(plain), std::nullopt);
  EXPECT_EQ(memo.page(BuildMemo::page_key("app/page.tsx", "/?n=" + std::to_string(kMaxKeptPages - 1))), "x");

  // A document larger than the whole budget is never kept.
  memo.keep_page(plain, std::string(kMaxKeptPageBytes, 'x'));
  EXPECT_EQ(memo.page(plain), std::nullopt);
}

TEST(BuildMemos, KeepsOneMemoPerBuildAndEnvironmentAndNoneWithoutABuildRecord) {
  TestDir dir;
  dir.write(".tolvek/server/app/page.tsx", "export default function Page() { return null; }\n");
  BuildMemos memos;
  int renewals = 0;  // the workers are renewed only when one build follows another
  memos.on_new_build([&renewals] { ++renewals; });
  const ServerConfig config = production_config(dir);

  // No build.json: a tree made by hand, or a build under way. Nothing is kept between requests.
  auto unbuilt = memos.current(config);
  ASSERT_TRUE(unbuilt.has_value());
  EXPECT_NE(*memos.current(config), *unbuilt);
  EXPECT_EQ((*unbuilt)->routes().routes.size(), 1u);

  dir.write(".tolvek/build.json", "{}");
  auto built = memos.current(config);
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ(*memos.current(config), *built);
  EXPECT_EQ(renewals, 0);

  // A route file added without a new build is not seen; a new build record is a new build.
  dir.write(".tolvek/server/app/about/page.tsx", "export default function Page() { return null; }\n");
  EXPECT_EQ((*memos.current(config))->routes().routes.size(), 1u);
  std::filesystem::remove(dir.path() / ".tolvek/build.json");
  dir.write(".tolvek/build.json", "{ }");
  auto rebuilt = memos.current(config);
  EXPECT_NE(*rebuilt, *built);
  EXPECT_EQ((*rebuilt)->routes().routes.size(), 2u);
  EXPECT_EQ(renewals, 1);

  // The renderers see .env, so a new one starts a new memo (its kept pages went with the old).
  dir.write(".env", "GREETING=hi\n");
  EXPECT_NE(*memos.current(config), *rebuilt);
  EXPECT_EQ(renewals, 2);
}

TEST(BuildMemos, FailsWithTheDiscoveryErrorWhenTheBuildHasNoApplication) {
  TestDir dir;
  dir.write(".tolvek/build.json", "{}");
  BuildMemos memos;
  const auto memo = memos.current(production_config(dir));
  ASSERT_FALSE(memo.has_value());
  EXPECT_STREQ(memo.error().diagnostic()->code, "TOL1001");
}

}  // namespace
}  // namespace tolvek
