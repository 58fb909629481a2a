/*
 * Tests page rendering, from pure string assembly up to whole requests served through a scripted
 * renderer. `assemble_document`, `head_insert`, `body_insert` and `client_script_address` are
 * checked directly against literal expected output. The `RenderPageTest` fixture builds a small
 * project whose SSR renderer lives in its node_modules and makes that project the working
 * directory. Each fixture test scripts the renderer's stdout, exit code and stderr with `replay`,
 * runs `render_page` or `render_not_found_page` through `run_blocking`, and then compares the
 * whole document or the exact error text. `last_args` shows which arguments the renderer received,
 * or that it never ran.
 */
#include "server/page/page_render.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/live/hot_reload.hpp"
#include "server/node/test_env.hpp"

namespace tolvek {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using test_env::FakeRendererProject;
using test_env::run_blocking;
using test_env::ScopedCwd;
using test_env::ScopedEnv;

// The fixed opening of the shell that wraps HTML with no html element. Expected documents for
// fragments start with this prefix, followed by the head insert and `</head><body>`.
constexpr std::string_view kShellStart =
    "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
    "content=\"width=device-width, initial-scale=1\">";

// Each row passes the inserts "H" and "B", so the expected string shows exactly where each insert
// landed, including the fallbacks when the head, body or html tags are missing.
TEST(AssembleDocument, PlacesTheInsertsByTheTagsTheHtmlHas) {
  struct Row {
    std::string_view why, html, expected;
  };
  // For a fragment, the head insert goes just before `</head>` and the body insert just before
  // `</body>`, with the fragment as the body's content.
  const std::string shell_with_main = std::string(kShellStart) + "H</head><body><main>Hi</main>B</body></html>";
  const std::string empty_shell = std::string(kShellStart) + "H</head><body>B</body></html>";
  const Row rows[] = {
      {"a fragment is wrapped in the shell", "<main>Hi</main>", shell_with_main},
      {"empty HTML still gets the shell with both inserts", "", empty_shell},
      {"a whole document gets each insert before its closing tag",
       "<!DOCTYPE html><html><head><title>t</title></head><body><main>x</main></body></html>",
       "<!DOCTYPE html><html><head><title>t</title>H</head><body><main>x</main>B</body></html>"},
      {"tags are found whatever their letter case", "<HTML><HEAD></HEAD><BODY>x</BODY></HTML>",
       "<HTML><HEAD>H</HEAD><BODY>xB</BODY></HTML>"},
      {"without a head element one is put before the body", "<html><body>x</body></html>",
       "<html><head>H</head><body>xB</body></html>"},
      {"\"<head\" matches a header element, so the head insert lands at the very end",
       "<html><body><header>h</header></body></html>", "<html><body><header>h</header>B</body></html>H"},
      {"with neither head nor body the head follows the html start tag and the body insert is appended",
       "<html lang=\"en\">x</html>", "<html lang=\"en\"><head>H</head>x</html>B"},
      {"an html start tag that never closes is left as it is", "<html", "<htmlB"},
  };
  // Each row's `why` text is streamed into the failure message, so a mismatch names the case that
  // broke.
  for (const Row& row : rows) EXPECT_EQ(assemble_document(row.html, "H", "B"), row.expected) << row.why;
}

TEST(DocumentInserts, FaviconStyleAndScriptSafeHydrationData) {
  // Without a favicon the head insert is only the style element, here empty. With one, the link
  // comes first and the CSS text is kept verbatim, trailing line feed included.
  EXPECT_EQ(head_insert(false, ""), "<style data-tolvek-css></style>");
  EXPECT_EQ(head_insert(true, "a{}\n"),
            "<link rel=\"icon\" type=\"image/png\" href=\"/tolvek.png\"><style data-tolvek-css>a{}\n</style>");

  // A parameter or path holding a closing script tag cannot end the script element early.
  EXPECT_EQ(body_insert({{"slug", "</script><script>x"}}, "/blog/</script>", "/b.js", "<script>hmr</script>"),
            "<script>globalThis.__TOLVEK_ROUTE_PARAMS__ = {\"slug\":\"<\\/script><script>x\"};"
            "globalThis.__TOLVEK_REQUEST_PATH__ = \"/blog/<\\/script>\";</script>"
            "<script type=\"module\" src=\"/b.js\"></script><script>hmr</script>");
  // Empty parameters serialise as `{}`, and an empty HMR script adds nothing after the module
  // script.
  EXPECT_EQ(body_insert({}, "/", "/__tolvek/client?path=/", ""),
            "<script>globalThis.__TOLVEK_ROUTE_PARAMS__ = {};globalThis.__TOLVEK_REQUEST_PATH__ = \"/\";</script>"
            "<script type=\"module\" src=\"/__tolvek/client?path=/\"></script>");
}

// Builds a page route whose file is `app_dir` joined with `relative_file`. The first field is
// always "app/x/page" and the last four are left empty.
RouteEntry page_route(const fs::path& app_dir, std::string pattern, const fs::path& relative_file) {
  return RouteEntry{"app/x/page", std::move(pattern), RouteKind::Page, app_dir / relative_file, {}, {}, {}, {}};
}

TEST(ClientScriptAddress, ProductionTakesTheManifestEntryOfThePatternElseTheEndpoint) {
  TestDir dir;
  const ServerConfig dev = ServerConfig::dev(dir.path(), "127.0.0.1", 0);
  const ServerConfig production = ServerConfig::production(dir.path(), "127.0.0.1", 0);
  const RouteEntry route = page_route(production.app_dir, "/blog/:slug", "blog/[slug]/page.tsx");
  // The request path is percent-encoded byte by byte as UTF-8: the space becomes %20 and "ö"
  // becomes %C3%B6.
  const std::string endpoint = "/__tolvek/client?path=/blog/hello%20w%C3%B6rld";

  EXPECT_EQ(client_script_address(dev, route, "/blog/hello wörld"), endpoint);
  // In production, a missing manifest falls back to the same client endpoint as development.
  EXPECT_EQ(client_script_address(production, route, "/blog/hello wörld"), endpoint) << "no manifest";

  // The pattern "/blog/:slug" appears twice, and the next check shows the first entry wins. Extra
  // fields such as "chunkStrategy" and "bytes" are accepted.
  dir.write(".tolvek/client/manifest.json",
            R"({"chunkStrategy":"route","routes":[{"path":"/","src":"/__tolvek/client/aaa.js","bytes":1},)"
            R"({"path":"/blog/:slug","src":"/__tolvek/client/bbb.js"},{"path":"/blog/:slug","src":"/second.js"}]})");
  EXPECT_EQ(client_script_address(production, route, "/blog/hello wörld"), "/__tolvek/client/bbb.js");
  // The pattern is compared, never the request path; development never reads the manifest.
  EXPECT_EQ(client_script_address(production, page_route(production.app_dir, "/other", "other/page.tsx"), "/other"),
            "/__tolvek/client?path=/other");
  EXPECT_EQ(client_script_address(dev, route, "/blog/hello wörld"), endpoint);

  // An entry without "src", "routes" given as an object, and text that is not JSON each fall back
  // to the endpoint instead of failing.
  for (const std::string_view broken : {"{\"routes\":[{\"path\":\"/blog/:slug\"}]}", "{\"routes\":{}}", "not json"}) {
    dir.write(".tolvek/client/manifest.json", broken);
    EXPECT_EQ(client_script_address(production, route, "/blog/hello wörld"), endpoint) << broken;
  }
}

// A small application whose SSR renderer is the replay fake, found in its node_modules.
class RenderPageTest : public ::testing::Test {
 protected:
  // `cwd_` is declared after `project_`, so the project exists before the working directory moves
  // into its root. The two CSS files become the application's global style sheets in every fixture
  // test.
  RenderPageTest() : cwd_(project_.root()) {
    project_.dir().write("app/blog/[slug]/page.tsx", "export default function Post() {}");
    project_.dir().write("app/globals.css", "body{color:red}");
    project_.dir().write("app/blog/post.css", "p{margin:0}");
  }

  // Port 0 is passed as the listening port; nothing in these tests serves over the network.
  ServerConfig dev() const { return ServerConfig::dev(project_.root(), "127.0.0.1", 0); }
  RouteEntry post_route(const ServerConfig& config) const {
    return page_route(config.app_dir, "/blog/:slug", "blog/[slug]/page.tsx");
  }
  // Always passes the parameters {"slug":"hello world"}, and keeps only the rendered document or
  // the error.
  std::expected<std::string, TolvekError> render(const ServerConfig& config, const RouteEntry& route,
                                                 std::string path = "/blog/hello world") const {
    auto answer = run_blocking(render_page(config, route, std::move(path), {{"slug", "hello world"}}));
    if (!answer) return std::unexpected(std::move(answer.error()));
    return std::move(answer->document);
  }

  // The renderer named "ssr-renderer.mjs" is placed in the project. `replay` sets what its next
  // run prints and how it exits, and `last_args` records what it was given.
  FakeRendererProject project_{{"ssr-renderer.mjs"}};
  // Keeps TOLVEK_SSR_RENDERER unset for each test, so the renderer is looked up in the project's
  // node_modules.
  ScopedEnv no_override_{"TOLVEK_SSR_RENDERER", nullptr};
  ScopedCwd cwd_;
};

TEST_F(RenderPageTest, DevelopmentDocumentHoldsStylesHydrationDataAndHotReloadLast) {
  // The document below is expected to end with whatever `hmr_client_script()` returns after this
  // install.
  install_hmr_client({"<script>hot reload</script>", "<script>hot reload once</script>"});
  project_.dir().write("public/tolvek.png", "PNG");
  // A style sheet under public/ must not reach the style element. The expected document shows only
  // the app's CSS.
  project_.dir().write("public/site.css", "NEVER{}");
  // The unknown field "extra" in the renderer's record is ignored.
  project_.replay(R"({"ok":true,"html":"<main>Hi</main>","extra":1})");
  const ServerConfig config = dev();
  const auto html = render(config, post_route(config));
  ASSERT_TRUE(html) << html.error().text();

  const std::string root = project_.root().string();
  // The renderer receives one JSON array: the project root, the app directory, the page file, the
  // request path, and the route parameters as a JSON string.
  EXPECT_EQ(project_.last_args(), "[\"" + root + "\",\"" + root + "/app\",\"" + root +
                                      "/app/blog/[slug]/page.tsx\",\"/blog/hello world\",\"{\\\"slug\\\":\\\"hello world\\\"}\"]");
  // The favicon precedes the style element; the application's CSS files come in walk order, each
  // with a line feed, and nothing from the public directory.
  EXPECT_EQ(*html, std::string(kShellStart) +
                       "<link rel=\"icon\" type=\"image/png\" href=\"/tolvek.png\">"
                       "<style data-tolvek-css>body{color:red}\np{margin:0}\n</style></head><body><main>Hi</main>"
                       "<script>globalThis.__TOLVEK_ROUTE_PARAMS__ = {\"slug\":\"hello world\"};"
                       "globalThis.__TOLVEK_REQUEST_PATH__ = \"/blog/hello world\";</script>"
                       "<script type=\"module\" src=\"/__tolvek/client?path=/blog/hello%20world\"></script>" +
                       std::string(hmr_client_script()) + "</body></html>");
}

TEST_F(RenderPageTest, PageCssModulesFollowTheApplicationsStyleSheets) {
  // The module's own file is never collected with the global style sheets: its rules come from
  // the renderer, for the pages that import it.
  project_.dir().write("app/blog/box.module.css", ".box{color:blue}");
  // The renderer's "css" field is appended after the global sheets, inside the same style element.
  project_.replay(R"({"ok":true,"html":"<main>Hi</main>","css":".box_1a2b3c_box{color:blue}\n"})");
  const ServerConfig config = dev();
  const auto html = render(config, post_route(config));
  ASSERT_TRUE(html) << html.error().text();
  EXPECT_THAT(*html, HasSubstr("<style data-tolvek-css>body{color:red}\np{margin:0}\n.box_1a2b3c_box{color:blue}\n</style>"));

  // A "css" value that is not a string makes the whole output invalid. The error quotes stdout in
  // full and an empty stderr.
  project_.replay(R"({"ok":true,"html":"<main>Hi</main>","css":5})");
  EXPECT_EQ(render(config, post_route(config)).error().text(),
            "React SSR returned invalid renderer output: invalid type: number, expected a string for field "
            "`css`\nstdout:\n{\"ok\":true,\"html\":\"<main>Hi</main>\",\"css\":5}\nstderr:\n");
}

TEST_F(RenderPageTest, ProductionDocumentHasNoHotReloadClient) {
  // A production config is paired with a page copy under .tolvek/server. The manifest maps the
  // route pattern to "/__tolvek/client/b.js".
  project_.dir().write(".tolvek/server/app/blog/[slug]/page.tsx", "export default function Post() {}");
  project_.dir().write(".tolvek/client/manifest.json", R"({"routes":[{"path":"/blog/:slug","src":"/__tolvek/client/b.js"}]})");
  // The renderer returns a whole document, so the inserts go before its own closing tags and no
  // shell is added. With no public/tolvek.png, no favicon link appears.
  project_.replay(R"({"ok":true,"html":"<html><head></head><body><p>x</p></body></html>"})");
  const ServerConfig config = ServerConfig::production(project_.root(), "127.0.0.1", 0);
  const auto html = render(config, post_route(config));
  ASSERT_TRUE(html) << html.error().text();
  EXPECT_EQ(*html,
            "<html><head><style data-tolvek-css></style></head><body><p>x</p>"
            "<script>globalThis.__TOLVEK_ROUTE_PARAMS__ = {\"slug\":\"hello world\"};"
            "globalThis.__TOLVEK_REQUEST_PATH__ = \"/blog/hello world\";</script>"
            "<script type=\"module\" src=\"/__tolvek/client/b.js\"></script></body></html>");
}

TEST_F(RenderPageTest, PageModuleWithoutDefaultExportFailsBeforeAnyProcessStarts) {
  // A renderer output is scripted anyway, so an empty `last_args` below can only mean the renderer
  // never ran.
  project_.replay(R"({"ok":true,"html":""})");
  const ServerConfig config = dev();
  project_.dir().write("app/blog/[slug]/page.tsx", "export function Post() {}");
  const auto missing = render(config, post_route(config));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "TOL1004: Page is missing a default export\nFile: " + (config.app_dir / "blog/[slug]/page.tsx").string() +
                "\n\nWhy:\n  Every page.tsx file must export a default component.\n\nFix:\n  Add `export default "
                "function Page() { return <main /> }`.\n");
  EXPECT_EQ(project_.last_args(), "") << "the renderer must not run";

  // The check is a plain text search: the words in a comment are enough.
  project_.dir().write("app/blog/[slug]/page.tsx", "// export default\nexport function Post() {}");
  // The same comment-only text that passes here shows the check is a text search, not a parse of
  // exports.
  EXPECT_TRUE(render(config, post_route(config)));

  // A page file that does not exist is an I/O failure carrying its cause through `io()`, not a
  // TOL1004.
  const auto unreadable = render(config, page_route(config.app_dir, "/gone", "gone/page.tsx"), "/gone");
  ASSERT_FALSE(unreadable);
  ASSERT_NE(unreadable.error().io(), nullptr);
  EXPECT_EQ(unreadable.error().text(), "Failed to read page module " + (config.app_dir / "gone/page.tsx").string());
}

TEST_F(RenderPageTest, RendererOutcomesBecomeTheDocumentOrTheError) {
  const ServerConfig config = dev();
  const std::string page_file = (config.app_dir / "blog/[slug]/page.tsx").string();
  // Builds the expected TOL1100 text around a given reason. The page file and the closing advice
  // are the same in every row.
  const auto tol1100 = [&](std::string_view why) {
    return "TOL1100: React SSR failed\nFile: " + page_file + "\n\nWhy:\n  " + std::string(why) +
           "\n\nFix:\n  Check the page component, its imports, and whether React dependencies are installed.\n";
  };
  struct Row {
    std::string_view why, stdout_text;
    int exit_code;
    std::string expected_error;
  };
  // A failure record becomes "code: message" followed by its stack. Without a code, "TOL1100"
  // takes its place. Success with a non-zero exit still fails. A null html is a separate error not
  // wrapped in TOL1100.
  const Row rows[] = {
      {"a failure record", R"({"ok":false,"code":"E_RENDER","message":"boom","stack":"at Page"})", 1,
       tol1100("E_RENDER: boom\n\nat Page")},
      {"a failure record with a successful exit", R"({"ok":false,"message":"boom"})", 0, tol1100("TOL1100: boom")},
      {"ok with a failed exit", R"({"ok":true,"html":"<p>x</p>"})", 1,
       tol1100("TOL1100: React SSR failed without an error message")},
      {"ok without html", R"({"ok":true,"html":null})", 0, "React SSR completed without HTML"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    // The scripted exit code is paired with the record, so success and failure of the record and
    // of the process can be mixed.
    project_.replay(row.stdout_text, row.exit_code);
    const auto html = render(config, post_route(config));
    ASSERT_FALSE(html);
    EXPECT_EQ(html.error().text(), row.expected_error);
  }

  // A log line on standard output makes the output invalid; both streams are quoted whole.
  project_.replay("rendering...\n{\"ok\":true,\"html\":\"x\"}", 0, "a warning\n");
  const auto invalid = render(config, post_route(config));
  ASSERT_FALSE(invalid);
  // The error starts with the JSON parser's own message and ends by quoting both streams whole.
  EXPECT_THAT(invalid.error().text(), StartsWith("React SSR returned invalid renderer output: [json.exception.parse_error"));
  EXPECT_THAT(invalid.error().text(), EndsWith("\nstdout:\nrendering...\n{\"ok\":true,\"html\":\"x\"}\nstderr:\na warning\n"));
  project_.replay(R"({"ok":true,"html":5})");
  EXPECT_EQ(render(config, post_route(config)).error().text(),
            "React SSR returned invalid renderer output: invalid type: number, expected a string for field "
            "`html`\nstdout:\n{\"ok\":true,\"html\":5}\nstderr:\n");
}

TEST_F(RenderPageTest, AnswersFromLoadReplaceThePageEvenWhenTheStylesFail) {
  // This sheet cannot be compiled here, so style work fails in every render of this test. The
  // answers below still succeed.
  project_.dir().write("app/broken.css", "@import \"tailwindcss\";");  // no compiler: TOL1401
  const ServerConfig config = dev();
  const auto answer = [&](std::string_view record) {
    project_.replay(record);
    // The request path "/blog/x" and the parameter slug "x" are passed along with a fifth argument
    // "{}\n".
    return run_blocking(render_page(config, post_route(config), "/blog/x", {{"slug", "x"}}, "{}\n"));
  };

  // A record with a status, headers, body and setCookies becomes a direct response instead of a
  // page. Each cookie is sent as a set-cookie header.
  const auto redirect = answer(R"({"ok":true,"status":303,"headers":{"location":"/login"},"body":"","setCookies":["s=1"]})");
  ASSERT_TRUE(redirect) << redirect.error().text();
  ASSERT_TRUE(redirect->response);
  EXPECT_EQ(redirect->response->status, 303u);
  EXPECT_EQ(redirect->response->header("location"), "/login");
  EXPECT_EQ(redirect->response->header("set-cookie"), "s=1");
  // The nosniff header is present in the response although the record did not ask for it.
  EXPECT_EQ(redirect->response->header("x-content-type-options"), "nosniff");

  // "notFound": true sets `not_found` and produces no response.
  const auto missing = answer(R"({"ok":true,"notFound":true})");
  ASSERT_TRUE(missing) << missing.error().text();
  EXPECT_TRUE(missing->not_found);
  EXPECT_FALSE(missing->response);

  // A status out of range is reported as an invalid page response status.
  EXPECT_EQ(answer(R"({"ok":true,"status":1000})").error().text(), "Invalid page response status: invalid status code");
  EXPECT_EQ(answer(R"({"ok":true,"notFound":"yes"})").error().text(),
            "React SSR returned invalid renderer output: invalid type: string, expected a boolean for field "
            "`notFound`\nstdout:\n{\"ok\":true,\"notFound\":\"yes\"}\nstderr:\n");
  // A page that renders still needs its styles.
  EXPECT_THAT(answer(R"({"ok":true,"html":"<p>x</p>"})").error().text(), StartsWith("TOL1401"));
}

// A "pageStatus" of 404 or 500 sets the answer's status and marks it not reusable. The HTML is
// still assembled into a full document.
TEST_F(RenderPageTest, BoundaryShownForThePageGivesItsStatusAndIsNeverReused) {
  const ServerConfig config = dev();
  const auto answer = [&](std::string_view record) {
    project_.replay(record);
    return run_blocking(render_page(config, post_route(config), "/blog/x", {{"slug", "x"}}, "{}\n"));
  };
  for (const unsigned status : {404u, 500u}) {
    const auto shown = answer(fmt::format(R"({{"ok":true,"html":"<p>b</p>","pageStatus":{}}})", status));
    ASSERT_TRUE(shown) << shown.error().text();
    EXPECT_EQ(shown->status, status);
    EXPECT_FALSE(shown->reusable);
    EXPECT_THAT(shown->document, HasSubstr("<body><p>b</p><script>"));
  }
  // Without "pageStatus" the status is 200. Only 404 and 500 are accepted, so an explicit 200 is
  // rejected.
  EXPECT_EQ(answer(R"({"ok":true,"html":"<p>b</p>"})")->status, 200u);
  EXPECT_EQ(answer(R"({"ok":true,"html":"x","pageStatus":200})").error().text(),
            "React SSR returned invalid renderer output: invalid value: 200, expected 404 or 500 for field "
            "`pageStatus`\nstdout:\n{\"ok\":true,\"html\":\"x\",\"pageStatus\":200}\nstderr:\n");
}

TEST_F(RenderPageTest, UnmatchedPathsGetTheRootNotFoundPageWithoutAHydrationBundle) {
  install_hmr_client({"<script>hot reload</script>", "<script>hot reload once</script>"});
  const ServerConfig config = dev();
  // With no app/not-found.tsx there is no root not-found page.
  EXPECT_FALSE(unmatched_not_found_file(config));
  project_.dir().write("app/not-found.tsx", "export default function NotFound() {}");
  const auto file = unmatched_not_found_file(config);
  ASSERT_TRUE(file);
  {
    // Setting a renderer override turns the root not-found page off while the variable is set. It
    // is unset again when this block ends.
    ScopedEnv custom{"TOLVEK_SSR_RENDERER", "/elsewhere/ssr-renderer.mjs"};
    EXPECT_FALSE(unmatched_not_found_file(config)) << "a custom renderer keeps the plain 404 page";
  }
  const auto render = [&](std::string_view record) {
    project_.replay(record);
    return run_blocking(render_not_found_page(config, *file, "/no/such", "{}\n"));
  };
  const auto page = render(R"({"ok":true,"html":"<p>gone</p>"})");
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_EQ(page->status, 404u);
  const std::string root = project_.root().string();
  // The not-found file takes the page's place in the renderer's arguments, and "{}" is passed as
  // the last one.
  EXPECT_EQ(project_.last_args(), "[\"" + root + "\",\"" + root + "/app\",\"" + root +
                                      "/app/not-found.tsx\",\"/no/such\",\"{}\"]");
  // No hydration scripts appear, only the styles and the HMR client, so no client bundle is loaded
  // for an unmatched path.
  EXPECT_EQ(page->document, std::string(kShellStart) +
                                "<style data-tolvek-css>body{color:red}\np{margin:0}\n</style></head><body><p>gone</p>" +
                                std::string(hmr_client_script()) + "</body></html>");
  // A not-found page that throws is answered by an error boundary, or fails like a page.
  EXPECT_EQ(render(R"({"ok":true,"html":"<p>e</p>","pageStatus":500})")->status, 500u);
  EXPECT_THAT(render(R"({"ok":false,"message":"boom"})").error().text(), StartsWith("TOL1100: React SSR failed"));
}

TEST_F(RenderPageTest, RendererIsFoundThroughTheOverrideOrReportedMissing) {
  const ServerConfig config = dev();
  // With node_modules gone, the renderer cannot be found and no override is set, which gives
  // TOL1102.
  fs::remove_all(project_.root() / "node_modules");
  const auto missing = render(config, post_route(config));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "TOL1102: SSR renderer was not found\n\nWhy:\n  Tolvek could not find the Node SSR renderer used to "
            "transform TSX and render React.\n\nFix:\n  Run pnpm install from the monorepo root, or install the "
            "tolvek package in the app.\n");

  TestDir elsewhere;
  // The override renderer prints one success record straight to stdout, independent of the
  // replayed output.
  const fs::path renderer = elsewhere.write("ssr.mjs", R"(console.log(JSON.stringify({ok: true, html: "<p>override</p>"}));)");
  // The variable points at the override's path. Its result appearing in the body proves the
  // override is used over the project lookup.
  ScopedEnv override_renderer("TOLVEK_SSR_RENDERER", renderer.c_str());
  const auto html = render(config, post_route(config));
  ASSERT_TRUE(html) << html.error().text();
  EXPECT_THAT(*html, HasSubstr("<body><p>override</p><script>"));
}

TEST_F(RenderPageTest, StyleSheetFailuresFailThePage) {
  project_.replay(R"({"ok":true,"html":"<p>x</p>"})");
  project_.dir().write("app/tw.css", "@import 'tailwindcss';");
  const ServerConfig config = dev();
  const auto failed = render(config, post_route(config));
  ASSERT_FALSE(failed);
  // The Tailwind error names the CSS file that failed and does not mention the renderer.
  EXPECT_THAT(failed.error().text(), StartsWith("TOL1401: Tailwind CSS CLI was not found\nFile: " +
                                                (config.app_dir / "tw.css").string() + "\n"));
  EXPECT_THAT(failed.error().text(), Not(HasSubstr("TOL1100")));

  // The renderer and the style sheets are worked on at the same time; when both fail, the
  // page reports the rendering failure, as it comes first.
  project_.replay(R"({"ok":false,"message":"boom"})", 1);
  const auto both = render(config, post_route(config));
  ASSERT_FALSE(both);
  // Both the renderer and the style sheets fail here, and only the rendering failure is reported.
  EXPECT_THAT(both.error().text(), StartsWith("TOL1100: React SSR failed\n"));
}

}  // namespace
}  // namespace tolvek
