/*
 * Tests the client runtime against a fake renderer project that replays a canned stdout and exit
 * code for "client-runtime-renderer.mjs" and records the arguments it was given. The first test
 * calls render_client_runtime directly for success, a failure record, success without a script and
 * a missing node_modules. The second goes through a TestServer and checks the status, body and
 * headers for each query form, plus a failed run.
 */
#include "server/node/client_runtime.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/node/test_env.hpp"
#include "server/test_http.hpp"

namespace tolvek {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using test_env::FakeRendererProject;
using test_env::run_blocking;
using test_env::ScopedCwd;
using test_http::get;
using test_http::TestServer;

class ClientRuntimeTest : public ::testing::Test {
 protected:
  // The working directory moves to the project root for the fixture's lifetime, and a page is
  // written under app/.
  ClientRuntimeTest() : cwd_(project_.root()) { project_.dir().write("app/page.tsx", "export default function Page() {}"); }

  // Port 0 leaves the choice of port to the system; the tests read the bound port back from
  // server.port().
  ServerConfig dev() const { return ServerConfig::dev(project_.root(), "127.0.0.1", 0); }

  // Declared before cwd_, so the project exists before cwd_ is initialised from its root.
  FakeRendererProject project_{{"client-runtime-renderer.mjs"}};
  ScopedCwd cwd_;
};

TEST_F(ClientRuntimeTest, RunsTheRuntimeRendererWithTheProjectRootAlone) {
  project_.replay(R"({"ok":true,"script":"runtime();"})");
  EXPECT_EQ(run_blocking(render_client_runtime(dev())), "runtime();");
  // The recorded arguments form a JSON array with one element, the root, matching the command line
  // of a ClientRuntimeJob.
  EXPECT_EQ(project_.last_args(), "[\"" + project_.root().string() + "\"]");

  struct Row {
    std::string_view why, stdout_text;
    int exit_code;
    std::string_view expected;
  };
  const Row rows[] = {
      {"a failure record", R"({"ok":false,"message":"React is not installed"})", 1,
       "TOL1300: Client hydration bundling failed\n\nWhy:\n  TOL1300: React is not installed\n\nFix:\n  Check that react, "
       "react-dom and the tolvek package are installed in the project.\n"},
      {"success without a script", R"({"ok":true})", 0, "Client runtime renderer completed without script output"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    // Each replay replaces the previous canned answer of the fake renderer.
    project_.replay(std::string(row.stdout_text), row.exit_code);
    EXPECT_EQ(run_blocking(render_client_runtime(dev())).error().text(), row.expected);
  }

  // Without node_modules the renderer script cannot be found, so the call fails with TOL1302
  // rather than with an error from running Node.
  fs::remove_all(project_.root() / "node_modules");
  EXPECT_EQ(run_blocking(render_client_runtime(dev())).error().text(),
            "TOL1302: Client renderer was not found\n\nWhy:\n  Tolvek could not find the Node renderer that builds the "
            "development client runtime.\n\nFix:\n  Run pnpm install from the monorepo root, or install the tolvek "
            "package in the app.\n");
}

TEST_F(ClientRuntimeTest, EndpointLetsTheBrowserKeepAVersionedRuntimeOnly) {
  TestServer server(dev());
  project_.replay(R"({"ok":true,"script":"runtime();"})");
  struct Row {
    std::string_view target;
    std::size_t cache_headers;
  };
  // The "?x=1&v=1" case checks a version after another key, and "?version=1" checks that a key
  // merely starting with "v" does not count.
  for (const Row& row : {Row{"/__tolvek/client-runtime?v=0123456789abcdef", 1}, Row{"/__tolvek/client-runtime?x=1&v=1", 1},
                         Row{"/__tolvek/client-runtime", 0}, Row{"/__tolvek/client-runtime?version=1", 0}}) {
    SCOPED_TRACE(row.target);
    const auto answer = get(server.port(), row.target);
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.body, "runtime();");
    EXPECT_EQ(answer.header("content-type"), "text/javascript; charset=utf-8");
    EXPECT_EQ(answer.header("x-content-type-options"), "nosniff");
    // ASSERT stops this row before the value check when the header count is wrong.
    ASSERT_EQ(answer.header_count("cache-control"), row.cache_headers);
    if (row.cache_headers == 1) {
      EXPECT_EQ(answer.header("cache-control"), "public, max-age=31536000, immutable");
    }
  }

  // A failure is a script the browser runs, and is never kept.
  project_.replay(R"({"ok":false,"message":"no react"})", 1);
  // Even with a version in the query, the failed runtime is served with 500 and no cache-control.
  const auto failed = get(server.port(), "/__tolvek/client-runtime?v=1");
  EXPECT_EQ(failed.status, 500u);
  EXPECT_EQ(failed.header("content-type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(failed.header_count("cache-control"), 0u);
  EXPECT_THAT(failed.body, HasSubstr("TOL1300: no react"));
}

}  // namespace
}  // namespace tolvek
