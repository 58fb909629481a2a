#include "server/node/client_bundle.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/page/escaping.hpp"
#include "server/node/test_env.hpp"
#include "server/request_handling.hpp"
#include "server/test_http.hpp"
#include "support/debug_quote.hpp"
#include "support/test_dir.hpp"

namespace tolvek {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using test_env::FakeRendererProject;
using test_env::run_blocking;
using test_env::ScopedCwd;
using test_env::ScopedEnv;
using test_http::get;
using test_http::request;
using test_http::TestServer;

// What a hot-reload update may bundle comes from the browser: only the project's own sources,
// named as the server's messages name them, and otherwise the whole bundle (no files at all).
TEST(HotUpdateSources, KeepsOnlyTheProjectsOwnSourcesElseNone) {
  TestDir outside;
  const fs::path secret = outside.write("secret.ts", "export const key = 1;");
  TestDir dir;
  const fs::path root = dir.path() / "app-root";
  const fs::path a = dir.write("app-root/components/A.tsx", "export function A() {}");
  const fs::path page = dir.write("app-root/app/page.tsx", "export default function Page() {}");
  dir.write("app-root/node_modules/pkg/index.js", "module.exports = 1;");
  dir.write("app-root/app/globals.css", "body {}");
  dir.write("app-root.ts", "export {};");  // beside the project, with its name as a prefix
  fs::create_directories(root / "lib");
  fs::create_symlink(secret, root / "lib/linked.ts");
  fs::create_directories(root / "components/folder.tsx");
  const std::string r = root.string();

  struct Row {
    std::string text;
    std::vector<fs::path> kept;
  };
  const Row rows[] = {
      {a.string(), {a}},
      {a.string() + "\n" + page.string() + "\n" + a.string(), {a, page}},  // a repeat once
      {"", {}},
      {"components/A.tsx", {}},                                   // relative
      {r + "/components/../components/A.tsx", {}},                // not normal
      {r + "/app/../../app-root.ts", {}},
      {dir.path().string() + "/app-root.ts", {}},                 // outside, sharing a prefix
      {secret.string(), {}},                                      // outside
      {r + "/lib/linked.ts", {}},                                 // a link leading outside
      {r + "/node_modules/pkg/index.js", {}},                     // a package
      {r + "/app/globals.css", {}},                               // not a script
      {r + "/components/Missing.tsx", {}},                        // gone
      {r + "/components/folder.tsx", {}},                         // not a file
      {a.string() + "\n" + r + "/app/globals.css", {}},          // one bad entry spoils the list
      {a.string() + "\n", {}},                                   // an empty line
  };
  for (const Row& row : rows) EXPECT_EQ(hot_update_sources(root, row.text), row.kept) << row.text;

  // Taken from a relative root as from an absolute one; more than the limit is none.
  ScopedCwd in(dir.path());
  EXPECT_EQ(hot_update_sources("app-root", a.string()), std::vector<fs::path>{a});
  std::string many;
  for (std::size_t k = 0; k <= kHotUpdateSourceLimit; ++k) {
    const fs::path file = dir.write("app-root/components/C" + std::to_string(k) + ".tsx", "export {};");
    many += (k == 0 ? "" : "\n") + file.string();
  }
  EXPECT_EQ(hot_update_sources(root, many), std::vector<fs::path>{});
}

TEST(ClientAssetManifest, ReadsRoutePathsAndSourcesOnly) {
  const auto manifest = parse_client_asset_manifest(
      R"({"chunkStrategy":"route","minify":true,"routes":[{"bytes":3,"path":"/","src":"/__tolvek/client/a.js"},)"
      R"({"path":"/blog/:slug","src":"/__tolvek/client/b.js","entry":"app/blog/[slug]/page.tsx"}],"treeShaking":true})");
  ASSERT_TRUE(manifest) << manifest.error();
  ASSERT_EQ(manifest->routes.size(), 2u);
  EXPECT_EQ(manifest->routes[1].path, "/blog/:slug");
  EXPECT_EQ(manifest->routes[1].src, "/__tolvek/client/b.js");
  EXPECT_TRUE(parse_client_asset_manifest(R"({"routes":[]})"));
  // The shared chunks of a page built with others, in the order the build listed them.
  const auto split = parse_client_asset_manifest(
      R"({"routes":[{"path":"/","src":"/__tolvek/client/a.js","preload":["/__tolvek/client/c.js","/__tolvek/client/d.js"]}]})");
  ASSERT_TRUE(split) << split.error();
  EXPECT_EQ(split->routes[0].preload, (std::vector<std::string>{"/__tolvek/client/c.js", "/__tolvek/client/d.js"}));
  EXPECT_TRUE(manifest->routes[0].preload.empty());

  struct Row {
    std::string_view text, error;
  };
  const Row rows[] = {
      {R"({})", "missing field `routes`"},
      {R"({"routes":{}})", "invalid type: object, expected an array for field `routes`"},
      {R"({"routes":["/a.js"]})", "invalid type: string, expected a client asset route object"},
      {R"({"routes":[{"path":"/"}]})", "missing field `src`"},
      {R"({"routes":[{"path":1,"src":"/a.js"}]})", "invalid type: number, expected a string for field `path`"},
      {R"({"routes":[],"routes":[]})", "duplicate field `routes`"},
      {R"({"routes":[{"path":"/","src":"/a.js","preload":"/c.js"}]})",
       "invalid type: string, expected an array for field `preload`"},
      {R"({"routes":[{"path":"/","src":"/a.js","preload":[null]}]})",
       "invalid type: null, expected a string in field `preload`"},
      {R"([])", "invalid type: array, expected a client manifest object"},
  };
  for (const Row& row : rows) EXPECT_EQ(parse_client_asset_manifest(row.text).error(), row.error) << row.text;
}

// An application with a dynamic page and an API route; every renderer is the replay fake.
class FakeRuntimeTest : public ::testing::Test {
 protected:
  FakeRuntimeTest() : cwd_(project_.root()) {
    project_.dir().write("app/blog/[slug]/page.tsx", "export default function Post() {}");
    project_.dir().write("app/api/users/route.ts", "export function GET() {}");
  }

  ServerConfig dev() const { return ServerConfig::dev(project_.root(), "127.0.0.1", 0); }
  std::string file_of(std::string_view relative) const { return (project_.root() / "app" / relative).string(); }

  FakeRendererProject project_{{"ssr-renderer.mjs", "api-renderer.mjs", "client-renderer.mjs"}};
  ScopedEnv no_override_{"TOLVEK_SSR_RENDERER", nullptr};
  ScopedCwd cwd_;
};

TEST_F(FakeRuntimeTest, RenderClientBundleRunsTheRendererForTheMatchedPage) {
  project_.replay(R"({"ok":true,"script":"hydrate();","code":"ignored"})", 0, "bundling...\n");
  const auto script = run_blocking(render_client_bundle(dev(), "/blog/hello"));
  ASSERT_TRUE(script) << script.error().text();
  EXPECT_EQ(*script, "hydrate();");
  const std::string root = project_.root().string();
  EXPECT_EQ(project_.last_args(), "[\"" + root + "\",\"" + root + "/app\",\"" + file_of("blog/[slug]/page.tsx") +
                                      "\",\"/blog/hello\",\"{\\\"slug\\\":\\\"hello\\\"}\"]");

  project_.replay(R"({"ok":true,"script":""})");
  EXPECT_EQ(run_blocking(render_client_bundle(dev(), "/blog/hello")), "") << "an empty bundle is a bundle";
}

TEST_F(FakeRuntimeTest, RenderClientBundleFailures) {
  constexpr std::string_view kTol1300Fix = "\n\nFix:\n  Check the page component, its browser-safe imports, and React dependencies.\n";
  struct Row {
    std::string_view why, path, stdout_text;
    int exit_code;
    std::string expected;
  };
  const Row rows[] = {
      {"no route matches", "/nothing/here", "", 0,
       "TOL1303: Client route was not found\n\nWhy:\n  The browser requested a hydration bundle for a route that does "
       "not exist.\n\nFix:\n  Reload the page so the client bundle URL matches the current route.\n"},
      {"an API route has no bundle", "/api/users", "", 0,
       "TOL1304: Client bundle requested for a non-page route\nFile: " + file_of("api/users/route.ts") +
           "\n\nWhy:\n  Only page routes can produce a hydration bundle.\n\nFix:\n  Request a client bundle for a "
           "page route instead.\n"},
      {"ok with a failed exit", "/blog/x", R"({"ok":true,"script":"x"})", 1,
       "TOL1300: Client hydration bundling failed\n\nWhy:\n  TOL1300: Client bundling failed without an error message" +
           std::string(kTol1300Fix)},
      {"a failure record keeps the renderer's code", "/blog/x",
       R"({"ok":false,"code":"E_BUILD","message":"boom","stack":"at x"})", 0,
       "TOL1300: Client hydration bundling failed\n\nWhy:\n  E_BUILD: boom\n\nat x" + std::string(kTol1300Fix)},
      {"success without a script", "/blog/x", R"({"ok":true,"script":null})", 0,
       "Client renderer completed without script output"},
      {"a log line before the document", "/blog/x", "building\n{\"ok\":true,\"script\":\"x\"}", 0, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    project_.replay(row.stdout_text, row.exit_code, "stderr text");
    project_.clear_args();
    const auto script = run_blocking(render_client_bundle(dev(), std::string(row.path)));
    ASSERT_FALSE(script);
    if (row.expected.empty()) {
      EXPECT_THAT(script.error().text(), StartsWith("Client renderer returned invalid output: [json.exception."));
      EXPECT_THAT(script.error().text(),
                  HasSubstr("\nstdout:\nbuilding\n{\"ok\":true,\"script\":\"x\"}\nstderr:\nstderr text"));
    } else {
      EXPECT_EQ(script.error().text(), row.expected);
    }
    if (row.path != "/blog/x") {
      EXPECT_EQ(project_.last_args(), "") << "no renderer runs for a route it cannot bundle";
    }
  }

  fs::remove_all(project_.root() / "node_modules");
  EXPECT_EQ(run_blocking(render_client_bundle(dev(), "/blog/x")).error().text(),
            "TOL1302: Client renderer was not found\n\nWhy:\n  Tolvek could not find the Node client renderer used to "
            "bundle browser hydration code.\n\nFix:\n  Run pnpm install from the monorepo root, or install the tolvek "
            "package in the app.\n");
}

void expect_security_headers(const test_http::WireResponse& response) {
  EXPECT_EQ(response.header_count("x-content-type-options"), 1u);
  EXPECT_EQ(response.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(response.header("cross-origin-opener-policy"), "same-origin");
}

TEST_F(FakeRuntimeTest, ClientEndpointAnswersScriptsQueryRejectionsAndScriptErrors) {
  TestServer server(dev());
  project_.replay(R"({"ok":true,"script":"hydrate();"})");
  const auto bundle = get(server.port(), "/__tolvek/client?path=%2Fblog%2Fhello&t=1700000000");
  EXPECT_EQ(bundle.status, 200u);
  EXPECT_EQ(bundle.body, "hydrate();");
  EXPECT_EQ(bundle.header_count("content-type"), 1u);
  EXPECT_EQ(bundle.header("content-type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(bundle.header_count("cache-control"), 0u);
  expect_security_headers(bundle);
  EXPECT_THAT(project_.last_args(), HasSubstr(R"("/blog/hello","{\"slug\":\"hello\"}"])"));

  project_.replay(R"({"ok":true,"script":""})");
  const auto empty = get(server.port(), "/__tolvek/client?path=/blog/hello");
  EXPECT_EQ(empty.status, 200u);
  EXPECT_EQ(empty.body, "");
  EXPECT_EQ(empty.header("content-type"), "text/javascript; charset=utf-8");

  for (const auto& [target, problem] : {std::pair{"/__tolvek/client", "missing field `path`"},
                                        std::pair{"/__tolvek/client?t=1", "missing field `path`"},
                                        std::pair{"/__tolvek/client?path=/a&path=/b", "duplicate field `path`"}}) {
    SCOPED_TRACE(target);
    const auto rejected = get(server.port(), target);
    EXPECT_EQ(rejected.status, 400u);
    EXPECT_EQ(rejected.body, std::string("Failed to deserialize query string: ") + problem);
    EXPECT_EQ(rejected.header_count("x-content-type-options"), 0u);
  }

  // Failures are scripts the browser runs (a module script served as text/plain would not run).
  const auto api = get(server.port(), "/__tolvek/client?path=/api/users");
  EXPECT_EQ(api.status, 500u);
  EXPECT_EQ(api.header("content-type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(api.body, "console.error(" +
                          debug_quote(
                              "TOL1304: Client bundle requested for a non-page route\nFile: " + file_of("api/users/route.ts") +
                              "\n\nWhy:\n  Only page routes can produce a hydration bundle.\n\nFix:\n  Request a "
                              "client bundle for a page route instead.\n",
                              QuoteFor::JavaScript) +
                          ");");
  expect_security_headers(api);
  project_.replay(R"({"ok":false,"message":"Could not resolve \"./missing\""})", 1);
  const auto failed = get(server.port(), "/__tolvek/client?path=/blog/hello");
  EXPECT_EQ(failed.status, 500u);
  EXPECT_EQ(failed.header("content-type"), "text/javascript; charset=utf-8");
  EXPECT_THAT(failed.body, HasSubstr(R"(TOL1300: Could not resolve \"./missing\")"));
}

TEST_F(FakeRuntimeTest, FallbackRendersPagesAndRunsApiRoutes) {
  TestServer server(dev());
  project_.replay(R"({"ok":true,"html":"<main>Hi</main>"})");
  const auto page = request(server.port(), "POST", "/blog/hello");  // any method renders a page
  EXPECT_EQ(page.status, 200u);
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  EXPECT_THAT(page.body, StartsWith("<!doctype html><html lang=\"en\">"));
  EXPECT_THAT(page.body, HasSubstr("<body><main>Hi</main><script>globalThis.__TOLVEK_ROUTE_PARAMS__ = {\"slug\":\"hello\"};"));
  expect_security_headers(page);

  project_.replay(R"({"ok":false,"message":"<b>boom</b>","stack":"at Post"})", 1);
  const auto broken = get(server.port(), "/blog/hello");
  EXPECT_EQ(broken.status, 500u);
  EXPECT_EQ(broken.body,
            dev_error_page("TOL1100: React SSR failed\nFile: " + file_of("blog/[slug]/page.tsx") +
                       "\n\nWhy:\n  TOL1100: <b>boom</b>\n\nat Post\n\nFix:\n  Check the page component, its imports, "
                       "and whether React dependencies are installed.\n"));

  project_.replay(R"({"ok":true,"status":201,"headers":{"content-type":"application/json","X-Frame":"x",)"
                  R"("x-content-type-options":"sniff"},"body":"{\"created\":true}"})");
  const auto api = request(server.port(), "DELETE", "/api/users", "", "ignored body");
  EXPECT_EQ(api.status, 201u);
  EXPECT_EQ(api.body, R"({"created":true})");
  EXPECT_EQ(api.header("content-type"), "application/json");
  EXPECT_EQ(api.header("x-frame"), "x");
  expect_security_headers(api);
  EXPECT_THAT(project_.last_args(), HasSubstr(R"("DELETE","/api/users","{}"])"));

  // Failures of API routes are HTML error pages too.
  project_.replay(R"({"ok":true,"status":1000})");
  const auto bad_status = get(server.port(), "/api/users");
  EXPECT_EQ(bad_status.status, 500u);
  EXPECT_EQ(bad_status.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(bad_status.body, dev_error_page("Invalid API response status: invalid status code"));
}

}  // namespace
}  // namespace tolvek
