/*
 * Checks how action records become answers and how known error codes are narrowed, then uses a
 * fixture project whose action renderer is a replay fake to exercise render_server_action and
 * action_endpoint. The fixture writes a guestbook page with action.ts beside it plus an API route,
 * and moves the working directory to the project root for its lifetime. project_.replay sets what
 * the fake renderer outputs next. last_args shows the arguments of the last run, and the tests
 * read an empty value as proof that no renderer ran. The endpoint test follows the order of query
 * decoding, request checks, rate counting and running the action.
 */
#include "server/node/action.hpp"

#include <gtest/gtest.h>

#include "server/http/security_headers.hpp"
#include "server/node/test_env.hpp"

namespace tolvek {
namespace {

namespace fs = std::filesystem;
using test_env::FakeRendererProject;
using test_env::run_blocking;
using test_env::ScopedCwd;

// Each entry of kSecurityHeaders must be present with exactly its value; the header name is
// reported on a mismatch.
void expect_security_headers(const HttpResponse& response) {
  for (const auto& [name, value] : kSecurityHeaders) EXPECT_EQ(response.header(name), value) << name;
}

TEST(ActionResponse, MapsSuccessRecords) {
  struct Row {
    const char* why;
    std::string_view record;
    unsigned status;
    std::string_view body;
    std::string_view content_type;
    std::optional<std::string_view> location;
  };
  // In the case-clash row, headers are applied in byte order of their names. "Content-Type" sorts
  // before "content-type", so the lowercase entry is applied later and "b/b" wins. In the
  // unsendable row, both the CR/LF value and the name with a space are dropped, leaving the
  // defaults.
  const Row rows[] = {
      {"nothing but ok", R"({"ok":true})", 200, "", "text/plain; charset=utf-8", {}},
      {"nulls read as absent", R"({"ok":true,"status":null,"headers":null,"body":null})", 200, "",
       "text/plain; charset=utf-8", {}},
      {"a status below 100 becomes 200", R"({"ok":true,"status":99,"body":"x"})", 200, "x", "text/plain; charset=utf-8", {}},
      {"a status above 999 becomes 200", R"({"ok":true,"status":1000})", 200, "", "text/plain; charset=utf-8", {}},
      {"a redirect back to the page", R"({"ok":true,"status":303,"headers":{"location":"/guestbook"}})", 303, "",
       "text/plain; charset=utf-8", "/guestbook"},
      {"the action's content type replaces the default",
       R"({"ok":true,"body":"{}","headers":{"content-type":"application/json"}})", 200, "{}", "application/json", {}},
      {"of two names differing in case the later in byte order wins",
       R"({"ok":true,"headers":{"content-type":"b/b","Content-Type":"a/a"}})", 200, "", "b/b", {}},
      {"a header that cannot be sent is skipped",
       R"({"ok":true,"headers":{"location":"/a\r\nx: y","bad name":"v"}})", 200, "", "text/plain; charset=utf-8", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    const auto result = read_response_record(row.record);
    ASSERT_TRUE(result) << result.error();
    const HttpResponse response = action_response(*result);
    EXPECT_EQ(response.status, row.status);
    EXPECT_EQ(response.body, row.body);
    EXPECT_EQ(response.header("content-type"), row.content_type);
    EXPECT_EQ(response.header("location"), row.location);
    expect_security_headers(response);
  }
  // Security headers win over the action's own values.
  const auto response = action_response(*read_response_record(R"({"ok":true,"headers":{"Referrer-Policy":"unsafe-url"}})"));
  EXPECT_EQ(response.header("referrer-policy"), "strict-origin-when-cross-origin");
}

TEST(ActionErrorCode, KeepsTheThreeKnownCodesExactly) {
  // Matching is case-sensitive and exact in length, so lower-case or extended codes map to
  // TOL1500.
  const std::pair<std::optional<std::string>, std::string_view> rows[] = {
      {std::nullopt, "TOL1500"}, {"TOL1500", "TOL1500"}, {"TOL1501", "TOL1501"}, {"TOL1502", "TOL1502"},
      {"TOL1503", "TOL1503"},    {"tol1503", "TOL1500"}, {"TOL15030", "TOL1500"}, {"E1", "TOL1500"},
  };
  for (const auto& [code, expected] : rows) EXPECT_EQ(action_error_code(code), expected) << code.value_or("null");
}

// An application with a page that has an action module and an API route; the action renderer
// is the replay fake.
class ActionTest : public ::testing::Test {
 protected:
  // project_ is declared before cwd_, so it is constructed first and its root exists when the
  // directory change happens.
  ActionTest() : cwd_(project_.root()) {
    project_.dir().write("app/guestbook/page.tsx", "export default function Page() {}");
    project_.dir().write("app/guestbook/action.ts", "export function sign() {}");
    project_.dir().write("app/api/x/route.ts", "export function GET() {}");
  }

  ServerConfig config() const { return ServerConfig::dev(project_.root(), "127.0.0.1", 0); }
  std::string page() const { return (project_.root() / "app/guestbook/page.tsx").string(); }

  std::expected<HttpResponse, TolvekError> render(std::string path = "/guestbook", std::string body = "{}") const {
    return run_blocking(render_server_action(config(), std::move(path), "sign", std::move(body)));
  }

  HttpResponse post(const std::shared_ptr<const AppState>& state, std::string_view target, HeaderList headers = {},
                    std::string body = "{}") const {
    // Every request comes from the same remote address, so requests for the same action share one
    // rate-limit key.
    HttpRequest request{"POST", std::string(target), std::move(headers), std::move(body), "127.0.0.1"};
    return run_blocking(action_endpoint(state, std::move(request)));
  }

  FakeRendererProject project_{{"action-renderer.mjs"}};
  ScopedCwd cwd_;
};

TEST_F(ActionTest, RunsTheActionBesideThePageWithTheBodyText) {
  project_.replay(R"({"ok":true,"status":201,"body":"signed"})");
  const auto response = render("/guestbook", R"({"message":"hi"})");
  ASSERT_TRUE(response) << response.error().text();
  EXPECT_EQ(response->status, 201u);
  EXPECT_EQ(response->body, "signed");
  const std::string root = project_.root().string();
  // The renderer receives the project root, the module path, the action name, the body as a JSON
  // string and the route path, in that order.
  EXPECT_EQ(project_.last_args(), "[\"" + root + "\",\"" + root +
                                      "/app/guestbook/action.ts\",\"sign\",\"{\\\"message\\\":\\\"hi\\\"}\",\"/guestbook\"]");

  // action.ts wins over action.js; action.js serves alone.
  project_.dir().write("app/guestbook/action.js", "");
  // action.js is written empty while action.ts still exists, so this run must still pick
  // action.ts. Once action.ts is removed, action.js is used.
  ASSERT_TRUE(render());
  EXPECT_NE(project_.last_args().find("action.ts"), std::string::npos);
  fs::remove(project_.root() / "app/guestbook/action.ts");
  ASSERT_TRUE(render());
  EXPECT_NE(project_.last_args().find("action.js"), std::string::npos);
}

TEST_F(ActionTest, ExitStatusIsNeverLookedAt) {
  // The fake exits with status 1, and the record's success still stands.
  project_.replay(R"({"ok":true,"body":"x"})", 1);
  const auto response = render();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200u);
  EXPECT_EQ(response->body, "x");
}

TEST_F(ActionTest, FailuresBecomeTheirDiagnostics) {
  // Builds the expected diagnostic text, adding the Fix section only when the row's record carries
  // a stack.
  const auto failed = [&](std::string_view code, std::string_view why, std::string_view fix) {
    return std::string(code) + ": Server action execution failed\nFile: " + page() + "\n\nWhy:\n  " + std::string(why) +
           (fix.empty() ? "\n" : "\n\nFix:\n  " + std::string(fix) + "\n");
  };
  struct Row {
    std::string_view record;
    std::string expected;
  };
  const Row rows[] = {
      {R"({"ok":false,"code":"TOL1503","message":"nope"})", failed("TOL1503", "nope", "")},
      {R"({"ok":false,"code":"E1"})", failed("TOL1500", "Unknown server action error", "")},
      {R"({"ok":false,"message":"boom","stack":"at sign"})", failed("TOL1500", "boom", "at sign")},
      // Output that is not the record: the reader's message alone, no streams quoted.
      {R"({"ok":true,"status":"303"})", "invalid type: string, expected a 16-bit unsigned integer for field `status`"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.record);
    // The fake also writes to stderr, and none of the expected texts include it.
    project_.replay(row.record, 0, "stderr is never shown");
    const auto response = render();
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().text(), row.expected);
  }
}

TEST_F(ActionTest, RefusesPathsThatNameNoPageWithAnAction) {
  project_.replay(R"({"ok":true})");
  const auto not_found = render("/nowhere");
  ASSERT_TRUE(not_found);
  EXPECT_EQ(not_found->status, 404u);
  EXPECT_EQ(not_found->body, "Route not found for action");
  const auto api = render("/api/x");
  ASSERT_TRUE(api);
  EXPECT_EQ(api->status, 405u);
  EXPECT_EQ(api->body, "Actions can only target page routes");

  // Removing action.ts gives TOL1501 at the page file before any renderer is looked for.
  fs::remove(project_.root() / "app/guestbook/action.ts");
  EXPECT_EQ(render().error().text(),
            "TOL1501: Route action file was not found\nFile: " + page() +
                "\n\nWhy:\n  Server actions are resolved from action.ts or action.js next to the page route.\n\n"
                "Fix:\n  Create action.ts beside the page and export the action handler you want to call.\n");
  // action.ts is restored first so the missing-renderer case is not hidden by TOL1501. Removing
  // node_modules then leaves no action renderer to find.
  project_.dir().write("app/guestbook/action.ts", "");
  fs::remove_all(project_.root() / "node_modules");
  EXPECT_EQ(render().error().text(),
            "TOL1502: Action renderer was not found\n\nWhy:\n  Tolvek could not find the Node action renderer used to "
            "execute server actions.\n\nFix:\n  Run from the monorepo root or install the tolvek package into the app.\n");
  EXPECT_EQ(project_.last_args(), "") << "no renderer may run for these";
}

TEST_F(ActionTest, EndpointChecksThenCountsThenRuns) {
  const auto state = make_app_state(config());
  project_.replay(R"({"ok":true,"body":"ran"})");

  // Query rejections come from the framework: no security headers.
  const HttpResponse no_name = post(state, "/__tolvek/action?path=/guestbook");
  // The 400 comes from query decoding and carries no security headers.
  EXPECT_EQ(no_name.status, 400u);
  EXPECT_EQ(no_name.body, "Failed to deserialize query string: missing field `name`");
  EXPECT_FALSE(no_name.header("referrer-policy"));

  // Refused requests carry the security headers and are not counted.
  for (int i = 0; i < 70; ++i) {
    const HttpResponse refused = post(state, "/__tolvek/action?path=/guestbook&name=sign", {{"content-type", "text/plain"}});
    ASSERT_EQ(refused.status, 415u);
    expect_security_headers(refused);
  }
  EXPECT_EQ(project_.last_args(), "");

  // Bytes that are not UTF-8 reach the action as "{}".
  const HttpResponse ran = post(state, "/__tolvek/action?path=/guestbook&name=sign", {}, "\xff\xfe");
  EXPECT_EQ(ran.status, 200u);
  EXPECT_EQ(ran.body, "ran");
  expect_security_headers(ran);
  EXPECT_NE(project_.last_args().find(R"("sign","{}","/guestbook")"), std::string::npos) << project_.last_args();

  // A failing action counts too: 59 more calls pass the limiter, the 61st does not run.
  project_.replay(R"({"ok":false,"message":"boom"})");
  // One earlier successful call plus these 59 failing ones make 60 allowed calls, so the next call
  // on this key is limited.
  for (int i = 0; i < 59; ++i) {
    const HttpResponse failed = post(state, "/__tolvek/action?path=/guestbook&name=sign");
    ASSERT_EQ(failed.status, 500u);
    expect_security_headers(failed);
  }
  // Clearing the recorded arguments makes an empty value afterwards prove that the limited call
  // started no renderer.
  project_.clear_args();
  const HttpResponse limited = post(state, "/__tolvek/action?path=/guestbook&name=sign");
  EXPECT_EQ(limited.status, 429u);
  EXPECT_EQ(limited.body, "Action rate limit exceeded");
  EXPECT_EQ(limited.header("content-type"), "text/plain; charset=utf-8");
  expect_security_headers(limited);
  EXPECT_EQ(project_.last_args(), "") << "a limited call starts no renderer";
  // A different action name has its own key, so this call runs, and the replayed failing record
  // turns it into a 500.
  EXPECT_EQ(post(state, "/__tolvek/action?path=/guestbook&name=other").status, 500u) << "another action is counted apart";
}

}  // namespace
}  // namespace tolvek
