/*
 * Exercises route discovery on temporary directory trees: each test writes files under an app
 * directory, runs discover_routes and compares either a one-line summary per route or the fields
 * of a single entry with the expected values. The cases cover URL patterns and ids, byte ordering,
 * layout chains and neighbouring server and client modules, symbolic links, names that are not
 * UTF-8, unreadable folders, the three failure diagnostics and the JSON form of a manifest. The
 * free helpers route_id and sibling_modules are checked on their own near the end.
 */
#include "graph/routes.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_dir.hpp"

namespace tolvek {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// "Page /blog/:slug app/blog/[slug]/page" for each route, in manifest order.
std::vector<std::string> summary(const RouteManifest& manifest) {
  std::vector<std::string> out;
  for (const RouteEntry& r : manifest.routes) {
    out.push_back(std::string(display_name(r.kind)) + " " + r.path + " " + r.id);
  }
  return out;
}

// The ASSERTs end this helper at the first failed step, so error() and diagnostic() are never read
// on a success or on an error that has no diagnostic.
void expect_diagnostic(const std::expected<RouteManifest, TolvekError>& result, const char* code) {
  ASSERT_FALSE(result) << "expected " << code;
  ASSERT_NE(result.error().diagnostic(), nullptr);
  EXPECT_STREQ(result.error().diagnostic()->code, code);
}

TEST(DiscoverRoutes, PatternsIdsAndOrder) {
  struct Case {
    const char* why;
    std::vector<const char*> files;
    std::vector<std::string> expected;
  };
  // Each case lists files written below app and the expected summaries in manifest order. In the
  // dynamic forms, [slug] becomes :slug, [...path] becomes *path, [[category]] becomes :category?,
  // [[...slug]] becomes :...slug?, and the empty forms [] and [...] become a bare : and *. Of the
  // names tried, only page.tsx, page.jsx, route.ts and route.js make routes; page.ts, page.js,
  // route.tsx, layout.tsx and Page.tsx do not.
  const Case cases[] = {
      {"root page", {"page.tsx"}, {"Page / app/page"}},
      {"only the four route names count",
       {"page.ts", "page.js", "route.tsx", "layout.tsx", "x/Page.tsx", "y/page.jsx", "z/route.js"},
       {"Page /y app/y/page", "Api /z app/z/route"}},
      {"groups and slots add no segment",
       {"(shop)/cart/page.tsx", "@modal/login/page.tsx"},
       {"Page /cart app/(shop)/cart/page", "Page /login app/@modal/login/page"}},
      {"dynamic forms",
       {"blog/[slug]/page.tsx", "docs/[...path]/page.tsx", "shop/[[category]]/page.tsx",
        "a/[]/page.tsx", "b/[...]/page.tsx", "c/[[...slug]]/page.tsx"},
       {"Page /a/: app/a/[]/page", "Page /b/* app/b/[...]/page",
        "Page /blog/:slug app/blog/[slug]/page", "Page /c/:...slug? app/c/[[...slug]]/page",
        "Page /docs/*path app/docs/[...path]/page", "Page /shop/:category? app/shop/[[category]]/page"}},
      {"names are kept as they are", {"About Us/page.tsx"}, {"Page /About Us app/About Us/page"}},
      {"byte order: /:id before /about, /a before /a/b",
       {"about/page.tsx", "[id]/page.tsx", "a/b/page.tsx", "a/page.tsx"},
       {"Page /:id app/[id]/page", "Page /a app/a/page", "Page /a/b app/a/b/page",
        "Page /about app/about/page"}},
      {"page and API route may share a path",
       {"api/page.tsx", "api/route.ts"},
       {"Page /api app/api/page", "Api /api app/api/route"}},
      {"same path sorts by id", {"(b)/x/page.tsx", "x/route.ts"},
       {"Page /x app/(b)/x/page", "Api /x app/x/route"}},
      {"a bracket in a slot or group name is not checked", {"@a[/page.tsx", "(b])/c/page.tsx"},
       {"Page / app/@a[/page", "Page /c app/(b])/c/page"}},
  };
  // A fresh TestDir per case keeps one case's files out of the next.
  for (const Case& c : cases) {
    TestDir dir;
    for (const char* f : c.files) dir.write(fs::path("app") / f);
    auto manifest = discover_routes(dir.path() / "app");
    ASSERT_TRUE(manifest) << c.why << ": " << manifest.error().text();
    EXPECT_THAT(summary(*manifest), ElementsAreArray(c.expected)) << c.why;
  }
}

TEST(DiscoverRoutes, EntryFieldsForARouteWithNeighbours) {
  TestDir dir;
  const fs::path app = dir.path() / "app";
  dir.write("app/layout.tsx");
  dir.write("app/(site)/layout.tsx");
  dir.write("app/(site)/blog/layout.jsx");  // only layout.tsx counts
  dir.write("app/(site)/blog/[slug]/page.tsx");
  dir.write("app/(site)/blog/[slug]/action.ts");
  dir.write("app/(site)/blog/[slug]/server.js");
  dir.write("app/(site)/blog/[slug]/client.tsx");
  auto manifest = discover_routes(app);
  ASSERT_TRUE(manifest);
  ASSERT_EQ(manifest->routes.size(), 1u);
  const RouteEntry& r = manifest->routes[0];
  // app_dir comes back exactly as passed, and file is that directory joined with the relative
  // path, so both keep the absolute form given here.
  EXPECT_EQ(manifest->app_dir, app);
  EXPECT_EQ(r.file, app / "(site)/blog/[slug]/page.tsx");
  // Only the layout.tsx files of enclosing folders join the chain, outermost first;
  // blog/layout.jsx is left out.
  EXPECT_THAT(r.layout_chain, ElementsAre("app/layout", "app/(site)/layout"));
  const std::string dir_text = (app / "(site)/blog/[slug]").string();
  // The modules follow the name order server.ts, server.js, action.ts, action.js rather than the
  // order the files were written, so server.js precedes action.ts; server.ts and action.js do not
  // exist and are left out.
  EXPECT_THAT(r.server_modules, ElementsAre(dir_text + "/server.js", dir_text + "/action.ts"));
  EXPECT_THAT(r.client_modules, ElementsAre(dir_text + "/client.tsx"));
  EXPECT_EQ(r.runtime, RouteRuntime::Node);
}

// A linked page.tsx and a linked directory never yield routes. Neighbour modules are still found
// through links: server.ts points at a real file and is listed, while action.ts points at nothing
// and is not.
TEST(DiscoverRoutes, LinksAreNeverRoutesButResolvingNeighbourLinksCount) {
  TestDir dir;
  dir.write("real/page.tsx");
  dir.write("app/a/page.tsx");
  fs::create_symlink(dir.path() / "real/page.tsx", dir.path() / "app/page.tsx");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "app/linked");
  fs::create_symlink(dir.path() / "real/page.tsx", dir.path() / "app/a/server.ts");
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "app/a/action.ts");
  auto manifest = discover_routes(dir.path() / "app");
  ASSERT_TRUE(manifest);
  EXPECT_THAT(summary(*manifest), ElementsAre("Page /a app/a/page"));
  EXPECT_THAT(manifest->routes[0].server_modules,
              ElementsAre((dir.path() / "app/a/server.ts").string()));
}

TEST(DiscoverRoutes, NamesThatAreNotUtf8AreReplaced) {
  TestDir dir;
  // The byte 0xE9 on its own is not valid UTF-8; the expected path and id carry a replacement
  // sequence in its place.
  dir.write(fs::path("app") / "caf\xE9" / "page.tsx");
  auto manifest = discover_routes(dir.path() / "app");
  ASSERT_TRUE(manifest);
  EXPECT_THAT(summary(*manifest), ElementsAre("Page /caf\xEF\xBF\xBD app/caf\xEF\xBF\xBD/page"));
}

TEST(DiscoverRoutes, UnreadableDirectoriesAreSkipped) {
  // Permissions do not stop the superuser, so the locked folder would be read and the case could
  // not be shown.
  if (geteuid() == 0) GTEST_SKIP() << "root reads every directory";
  TestDir dir;
  dir.write("app/page.tsx");
  dir.write("app/locked/x/page.tsx");
  fs::permissions(dir.path() / "app/locked", fs::perms::none);
  auto manifest = discover_routes(dir.path() / "app");
  // Permissions are restored before the first assertion, so an early return from ASSERT_TRUE
  // cannot leave the folder unreadable.
  fs::permissions(dir.path() / "app/locked", fs::perms::owner_all);
  ASSERT_TRUE(manifest);
  EXPECT_THAT(summary(*manifest), ElementsAre("Page / app/page"));
}

TEST(DiscoverRoutes, Failures) {
  TestDir dir;
  // Nothing has been created at app, so reading it fails with TOL1001, and the text names the
  // missing directory as the file.
  auto missing = discover_routes(dir.path() / "app");
  expect_diagnostic(missing, "TOL1001");
  EXPECT_EQ(missing.error().text(),
            "TOL1001: App directory was not found\n"
            "File: " + (dir.path() / "app").string() + "\n\n"
            "Why:\n  Tolvek expects an app directory with page.tsx or route.ts files.\n\n"
            "Fix:\n  Create app/page.tsx or set appDir in tolvek.config.ts.\n");

  // Each folder holds brackets without being one of [name], [...name] or [[name]]: an unclosed
  // opening bracket, brackets after other text, a lone closing bracket and a closing bracket in
  // the middle.
  for (const char* folder : {"[id", "a[b]", "id]", "x]y"}) {
    TestDir bad;
    bad.write(fs::path("app") / folder / "page.tsx");
    auto result = discover_routes(bad.path() / "app");
    expect_diagnostic(result, "TOL1002");
    EXPECT_EQ(result.error().text(),
              "TOL1002: Invalid dynamic route segment\n\n"
              "Why:\n  Dynamic route segments must use [name], [...name], or [[name]].\n\n"
              "Fix:\n  Rename the route folder to a valid dynamic segment.\n")
        << folder;
  }

  TestDir dup;
  // Three URL patterns collide within one kind: /about through a route group, /x through both
  // page.tsx and page.jsx, and Api /api through a group. /y is unique. The diagnostic lists each
  // colliding pattern once, in sorted order.
  for (const char* f : {"app/about/page.tsx", "app/(marketing)/about/page.tsx", "app/x/page.tsx",
                        "app/x/page.jsx", "app/api/route.ts", "app/(g)/api/route.js", "app/y/page.tsx"}) {
    dup.write(f);
  }
  auto result = discover_routes(dup.path() / "app");
  expect_diagnostic(result, "TOL1003");
  EXPECT_EQ(result.error().text(),
            "TOL1003: Duplicate route paths\n\n"
            "Why:\n  Two or more route files resolve to the same URL path and route kind.\n\n"
            "Fix:\n  Rename one of the route directories or move it into a route group.\n\n"
            "Affected routes:\n  /about\n  /api\n  /x\n");
}

TEST(DiscoverRoutes, EdgeTreesThatAreNotErrors) {
  TestDir dir;
  fs::create_directories(dir.path() / "app/empty");
  dir.write("app/[id/notes.md");  // an invalid folder without route files is never looked at
  auto manifest = discover_routes(dir.path() / "app");
  ASSERT_TRUE(manifest);
  EXPECT_TRUE(manifest->routes.empty());
}

TEST(RouteId, StripsTheDirectoryAndExtension) {
  EXPECT_EQ(route_id("app", "app/blog/[slug]/page.tsx"), "app/blog/[slug]/page");
  EXPECT_EQ(route_id("app", "app/layout.tsx"), "app/layout");
  EXPECT_EQ(route_id("site/src/app", "site/src/app/api/users/route.ts"), "app/api/users/route");
  EXPECT_EQ(route_id("other", "x/y/page.tsx"), "app/x/y/page");  // not below: the whole path
}

TEST(SiblingModules, ListsExistingNamesInTheOrderGiven) {
  TestDir dir;
  dir.write("action.ts");
  fs::create_directory(dir.path() / "server.js");  // anything at the path counts
  const std::string_view names[] = {"server.ts", "server.js", "action.ts", "action.js"};
  EXPECT_THAT(sibling_modules(dir.path(), names),
              ElementsAre((dir.path() / "server.js").string(), (dir.path() / "action.ts").string()));
  EXPECT_TRUE(sibling_module(dir.path(), "client.tsx").empty());
}

TEST(RouteJson, ManifestLayout) {
  TestDir dir;
  dir.write("app/layout.tsx");
  dir.write("app/page.tsx");
  // Discovery runs on the relative path app from inside the test directory, so appDir and file
  // stay relative in the JSON. The working directory is restored before any assertion can return.
  const fs::path cwd = fs::current_path();
  fs::current_path(dir.path());
  auto manifest = discover_routes("app");
  fs::current_path(cwd);
  ASSERT_TRUE(manifest);
  auto json = to_json(*manifest);
  ASSERT_TRUE(json);
  // Keys follow declaration order, and empty module lists are written as [].
  EXPECT_EQ(write_pretty(*json), R"({
  "appDir": "app",
  "routes": [
    {
      "id": "app/page",
      "path": "/",
      "kind": "page",
      "file": "app/page.tsx",
      "layoutChain": [
        "app/layout"
      ],
      "serverModules": [],
      "clientModules": [],
      "runtime": "node"
    }
  ]
})");
  // A lone 0xFF byte is never valid UTF-8, so the route object fails to serialise, and the
  // manifest with it.
  manifest->routes[0].file = "app/\xFF.tsx";
  auto bad = to_json(*manifest);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace tolvek
