/*
 * Tests the production build's helpers: emit_client_bundles, which runs the client renderer for
 * each page route, reads one JSON record from its standard output and writes content-named bundles
 * plus a manifest; copy_dir_all; and copy_public_assets. The EmitClientBundles fixture builds a
 * project with a fake renderer and makes it the working directory. Each test first sets what the
 * fake replays, then calls emit. Failures are compared as the message followed by the cause chain,
 * which are the lines of the printed error block.
 */
#include "cli/build.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "server/node/test_env.hpp"
#include "support/files.hpp"

namespace tolvek {
namespace {

namespace fs = std::filesystem;
using test_env::FakeRendererProject;
using test_env::ScopedCwd;
using test_env::ScopedEnv;

// Builds a Node route entry whose source file lies under root/app; kind defaults to a page, and
// the remaining fields stay empty.
RouteEntry route(const fs::path& root, std::string path, std::string file, RouteKind kind = RouteKind::Page) {
  return RouteEntry{"", std::move(path), kind, root / "app" / file, {}, {}, {}, RouteRuntime::Node};
}

// The message and the cause chain of a failure, one text per line of the printed block.
std::vector<std::string> failure_texts(const CommandError& error) {
  // The top message comes first, so a Case's failure vector lists the lines in printed order.
  std::vector<std::string> texts{error.message()};
  for (std::string cause : error.causes()) texts.push_back(std::move(cause));
  return texts;
}

class EmitClientBundles : public testing::Test {
 protected:
  // The working directory holds no packages/tolvek/runtime, so the project's fake is found.
  FakeRendererProject project{"client-renderer.mjs"};
  // Members are initialized in declaration order, so project must stay above cwd, which reads
  // project.root() while it is constructed.
  ScopedCwd cwd{project.root()};
  fs::path client_dir = project.root() / ".tolvek/client";

  // client_dir is created before each test, so emit writes its bundles into a directory that
  // already exists.
  void SetUp() override { fs::create_directories(client_dir); }

  std::expected<nlohmann::json, CommandError> emit(const std::vector<RouteEntry>& routes) {
    // Passes the project root, its app directory, the routes and the bundle directory; the result
    // is the client manifest as JSON.
    return emit_client_bundles(project.root(), project.root() / "app", routes, client_dir);
  }
};

TEST_F(EmitClientBundles, FailuresNameTheRouteAndWhatTheRendererSaid) {
  struct Case {
    const char* why;
    std::string stdout_text;
    int exit_code;
    std::vector<std::string> failure;
  };
  // The cases show the order of the checks. First the whole stdout must parse as one JSON record:
  // a log line or a repeated key fails with the full output shown and the parser's error as the
  // cause. Next, a nonzero exit fails even when ok is true. Next, ok false reports the code
  // (TOL1300 when absent) followed by the message, or by the stack when the message is null. Last,
  // a null script counts as missing.
  const Case cases[] = {
      {"a log line before the record is invalid output, shown whole", "building\n{\"ok\":true,\"script\":\"x\"}", 0,
       {"client renderer returned invalid output for /blog/:slug\nstdout:\nbuilding\n{\"ok\":true,\"script\":\"x\"}",
        "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing value - "
        "invalid literal; last read: 'b'"}},
      {"a key given twice is invalid output, before the exit status counts", R"({"ok":true,"ok":false})", 1,
       {"client renderer returned invalid output for /blog/:slug\nstdout:\n{\"ok\":true,\"ok\":false}",
        "duplicate field `ok`"}},
      {"\"ok\" true does not hide a failed exit", R"({"ok":true,"script":"x"})", 1,
       {"client bundle failed for /blog/:slug: TOL1300 unknown client build error"}},
      {"without a message the stack is shown", R"({"ok":false,"code":"E1","message":null,"stack":"at x"})", 0,
       {"client bundle failed for /blog/:slug: E1 at x"}},
      {"the message wins over the stack", R"({"ok":false,"message":"boom","stack":"at x"})", 1,
       {"client bundle failed for /blog/:slug: TOL1300 boom"}},
      {"a null script is no script", R"({"ok":true,"script":null})", 0,
       {"client renderer completed without script output"}},
  };
  const std::vector<RouteEntry> routes{route(project.root(), "/blog/:slug", "blog/[slug]/page.tsx")};
  for (const Case& c : cases) {
    // Each run of the loop replaces what the fake prints and its exit code, while the routes stay
    // the same.
    project.replay(c.stdout_text, c.exit_code);
    auto result = emit(routes);
    // ASSERT ends the test at the first case that unexpectedly succeeds, before result.error()
    // would be read from a value.
    ASSERT_FALSE(result) << c.why;
    EXPECT_EQ(failure_texts(result.error()), c.failure) << c.why;
  }
}

TEST_F(EmitClientBundles, MissingRendererOrNodeFailsBeforeAnyBundle) {
  {
    // With PATH pointing nowhere, node cannot be started, and the failure names the route and
    // carries the OS error. The scope restores PATH before the second half.
    ScopedEnv no_node("PATH", "/nonexistent");
    project.replay(R"({"ok":true,"script":"x"})");
    auto result = emit({route(project.root(), "/", "page.tsx")});
    ASSERT_FALSE(result);
    EXPECT_EQ(failure_texts(result.error()),
              (std::vector<std::string>{"failed to bundle client route /", "No such file or directory (os error 2)"}));
  }
  // The working directory has no packages/tolvek/runtime, so removing the node_modules copy leaves
  // no renderer to find.
  fs::remove(project.root() / "node_modules/tolvek/runtime/client-renderer.mjs");
  // Even without pages: the renderer is looked for before any route.
  auto result = emit({route(project.root(), "/api", "api/route.ts", RouteKind::Api)});
  ASSERT_FALSE(result);
  EXPECT_EQ(failure_texts(result.error()), (std::vector<std::string>{"client renderer was not found for production build"}));
}

TEST_F(EmitClientBundles, ContentNamedBundlesAndTheirManifest) {
  // The extra key is ignored: the manifest entries below carry nothing of it.
  project.replay(R"({"ok":true,"script":"abc","extra":1})");
  // There are three routes: the API route gets no entry, and the two pages whose script is the
  // same both point at one file.
  auto result = emit({route(project.root(), "/", "page.tsx"), route(project.root(), "/api", "api/route.ts", RouteKind::Api),
                      route(project.root(), "/same", "same/page.tsx")});
  ASSERT_TRUE(result) << result.error().message();
  // BLAKE3("abc") begins 6437b3ac38465133; two pages with the same script share one file.
  const std::string entry_of = R"({"bytes":3,"chunkStrategy":"route","entry":"{}","file":"6437b3ac38465133.js",)"
                               R"("optimized":true,"path":"{}","src":"/__tolvek/client/6437b3ac38465133.js","treeShaken":true})";
  auto entry = [&](std::string file, std::string path) {
    std::string text = entry_of;
    text.replace(text.find("{}"), 2, (project.root() / "app" / file).string());
    text.replace(text.find("{}"), 2, path);
    return text;
  };
  EXPECT_EQ(result->dump(), R"({"chunkStrategy":"route","minify":true,"routes":[)" + entry("page.tsx", "/") + "," +
                                entry("same/page.tsx", "/same") + R"(],"treeShaking":true})");
  EXPECT_EQ(read_file(client_dir / "6437b3ac38465133.js").value_or("?"), "abc");
  std::vector<std::string> files;
  for (const auto& file : fs::directory_iterator(client_dir)) files.push_back(file.path().filename().string());
  // Exactly one file is present, so the second page's identical script was not written under
  // another name.
  EXPECT_EQ(files, std::vector<std::string>{"6437b3ac38465133.js"});

  project.replay(R"({"ok":true,"script":""})");  // an empty script is a bundle of 0 bytes
  result = emit({route(project.root(), "/", "page.tsx")});
  ASSERT_TRUE(result);
  // The file name follows the content, so a different script, even an empty one, gives a different
  // name.
  EXPECT_EQ((*result)["routes"][0]["file"], "af1349b9f5f9a1a6.js");
  EXPECT_EQ((*result)["routes"][0]["bytes"], 0);
  EXPECT_EQ(read_file(client_dir / "af1349b9f5f9a1a6.js").value_or("?"), "");

  result = emit({route(project.root(), "/api", "api/route.ts", RouteKind::Api)});
  ASSERT_TRUE(result);
  // A route list without pages still succeeds and yields an empty routes array.
  EXPECT_EQ((*result)["routes"], nlohmann::json::array());
}

// Regression: without the project's .env, a production bundle lacked the TOLVEK_PUBLIC_*
// values that the server rendering of the same page used, and hydration went wrong.
TEST_F(EmitClientBundles, RendererGetsThePatternEmptyParamsMinifyFlagAndProjectEnv) {
  // A renderer of its own that answers with what it was given, as its script.
  project.dir().write("packages/tolvek/runtime/client-renderer.mjs",
                      "const { TOLVEK_CLIENT_MINIFY, TOLVEK_PUBLIC_GREETING } = process.env;\n"
                      "const script = JSON.stringify([process.argv.slice(3), TOLVEK_CLIENT_MINIFY, TOLVEK_PUBLIC_GREETING]);\n"
                      "process.stdout.write(JSON.stringify({ ok: true, script }));\n");
  // The .env sets TOLVEK_CLIENT_MINIFY=0, yet the renderer reports "1" below. The build's own
  // minify flag wins over the project's .env, while TOLVEK_PUBLIC_GREETING passes through.
  project.dir().write(".env", "TOLVEK_PUBLIC_GREETING=hello\nTOLVEK_CLIENT_MINIFY=0\n");
  auto result = emit({route(project.root(), "/docs/*path", "docs/[...path]/page.tsx")});
  ASSERT_TRUE(result) << result.error().message();
  // Found in the working directory's packages/tolvek/runtime first, before node_modules.
  const std::string file = (*result)["routes"][0]["file"];
  const std::string app = (project.root() / "app").string();
  // The arguments from the fourth on are the app directory, the page file, the URL pattern and
  // "{}", the empty params as JSON.
  EXPECT_EQ(read_file(client_dir / file).value_or("?"),
            nlohmann::json::array(
                {nlohmann::json::array({app, app + "/docs/[...path]/page.tsx", "/docs/*path", "{}"}), "1", "hello"})
                .dump());
  EXPECT_EQ(project.last_args(), "");  // the project's fake never ran
}

TEST(CopyDirAll, CopiesFilesWithTheirModesAndSkipsSymbolicLinks) {
  TestDir dir;
  dir.write("src/a.txt", "a");
  dir.write("src/nested/deeper/b.sh", "#!/bin/sh\n");
  // The exec bit is added so the copy can be checked for keeping file modes, not only contents.
  fs::permissions(dir.path() / "src/nested/deeper/b.sh", fs::perms::owner_exec, fs::perm_options::add);
  fs::create_directories(dir.path() / "src/empty");
  fs::create_symlink(dir.path() / "src/a.txt", dir.path() / "src/link.txt");
  fs::create_directory_symlink(dir.path() / "src/nested", dir.path() / "src/linked-dir");
  // The destination file is longer than the new contents, so getting exactly "a" shows that the
  // copy replaces the file rather than writing over its start.
  dir.write("dst/a.txt", "old contents, longer than the new");

  ASSERT_TRUE(copy_dir_all(dir.path() / "src", dir.path() / "dst"));
  EXPECT_EQ(read_file(dir.path() / "dst/a.txt").value_or("?"), "a");
  EXPECT_EQ(read_file(dir.path() / "dst/nested/deeper/b.sh").value_or("?"), "#!/bin/sh\n");
  EXPECT_NE(fs::status(dir.path() / "dst/nested/deeper/b.sh").permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_TRUE(fs::is_directory(dir.path() / "dst/empty"));
  // symlink_status checks the link itself, so even a dangling link at the destination would count
  // as copied.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "dst/link.txt")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "dst/linked-dir")));

  // A file where a directory must go stops the copy with the system's error.
  dir.write("blocked", "");
  auto blocked = copy_dir_all(dir.path() / "src", dir.path() / "blocked");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(failure_texts(blocked.error()), std::vector<std::string>{"File exists (os error 17)"});
}

TEST(CopyPublicAssets, OnlyWhenPublicExists) {
  TestDir dir;
  // Without a public directory the call succeeds and creates no assets directory at all.
  ASSERT_TRUE(copy_public_assets(dir.path(), dir.path() / "assets"));
  EXPECT_FALSE(fs::exists(dir.path() / "assets"));
  dir.write("public/logo.svg", "<svg/>");
  ASSERT_TRUE(copy_public_assets(dir.path(), dir.path() / "assets"));
  EXPECT_EQ(read_file(dir.path() / "assets/logo.svg").value_or("?"), "<svg/>");
}

}  // namespace
}  // namespace tolvek
