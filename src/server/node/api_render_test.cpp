#include "server/node/api_render.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/http/security_headers.hpp"
#include "server/node/test_env.hpp"

namespace tolvek {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;
using test_env::FakeRendererProject;
using test_env::run_blocking;
using test_env::ScopedCwd;

// `headers` followed by the security headers every response carries, in the order they are set.
HeaderList with_security(HeaderList headers) {
  for (const auto& [name, value] : kSecurityHeaders) headers.emplace_back(name, value);
  return headers;
}

TEST(ReadResponseRecord, StatusHeadersAndBodyMustHaveTheirTypes) {
  const auto full = read_response_record(R"({"ok":true,"status":201,"headers":{"b":"2","a":"1"},"body":"{}","x":[]})");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->status, 201);
  EXPECT_EQ(full->headers, (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(full->body, "{}");
  const auto nulls = read_response_record(R"({"ok":true,"status":null,"headers":null,"body":null})");
  ASSERT_TRUE(nulls) << nulls.error();
  EXPECT_EQ(nulls->status, std::nullopt);
  EXPECT_TRUE(nulls->headers.empty());
  EXPECT_EQ(nulls->body, std::nullopt);

  struct Row {
    std::string_view text, error;
  };
  const Row rows[] = {
      {R"({"ok":true,"status":70000})", "invalid value: 70000, expected a 16-bit unsigned integer for field `status`"},
      {R"({"ok":true,"status":-1})", "invalid value: -1, expected a 16-bit unsigned integer for field `status`"},
      {R"({"ok":true,"status":200.5})", "invalid type: number, expected a 16-bit unsigned integer for field `status`"},
      {R"({"ok":true,"status":"200"})", "invalid type: string, expected a 16-bit unsigned integer for field `status`"},
      {R"({"ok":true,"headers":{"x-n":5}})", "invalid type: number, expected a string for header `x-n`"},
      {R"({"ok":true,"headers":[["a","b"]]})", "invalid type: array, expected an object for field `headers`"},
      {R"({"ok":true,"body":{}})", "invalid type: object, expected a string for field `body`"},
      {R"({"ok":true,"setCookies":"a=1"})", "invalid type: string, expected an array of strings for field `setCookies`"},
      {R"({"ok":true,"setCookies":["a=1",2]})", "invalid type: number, expected an array of strings for field `setCookies`"},
      {R"({"status":200})", "missing field `ok`"},
  };
  for (const Row& row : rows) EXPECT_EQ(read_response_record(row.text).error(), row.error) << row.text;
}

HttpResponse response_of(std::string_view record) {
  const auto result = read_response_record(record);
  EXPECT_TRUE(result) << result.error();
  auto response = api_response(*result);
  EXPECT_TRUE(response) << response.error().text();
  return response ? *response : HttpResponse{};
}

TEST(ApiResponse, BuildsStatusBodyAndHeadersWithSecurityHeadersLast) {
  const HttpResponse bare = response_of(R"({"ok":true})");
  EXPECT_EQ(bare.status, 200u);
  EXPECT_EQ(bare.body, "");
  EXPECT_EQ(bare.headers, with_security({{"content-type", "text/plain; charset=utf-8"}}));

  const HttpResponse created =
      response_of(R"({"ok":true,"status":201,"headers":{"content-type":"application/json"},"body":"{\"id\":1}"})");
  EXPECT_EQ(created.status, 201u);
  EXPECT_EQ(created.body, R"({"id":1})");
  EXPECT_EQ(created.headers, with_security({{"content-type", "application/json"}}));

  // Names are taken in byte order (capitals first) and folded to lower case, so of two names that
  // differ in case the lower-case one wins; entries that cannot be sent are dropped silently; the
  // handler's value of a security header is replaced.
  const HttpResponse mixed = response_of(R"({"ok":true,"headers":{
      "x-nl":"a\nb", "X-B":"1", "x-a":"2", "X-Tab":"a\tb", "x-del":"a\u007fb", "bad name":"x", "":"empty",
      "Content-Type":"text/html", "content-type":"application/json", "x-content-type-options":"sniff",
      "Referrer-Policy":"no-referrer", "x-utf8":"caf\u00e9"}})");
  EXPECT_EQ(mixed.headers, (HeaderList{{"x-b", "1"},
                                       {"x-tab", "a\tb"},
                                       {"content-type", "application/json"},
                                       {"x-a", "2"},
                                       {"x-utf8", "caf\xC3\xA9"},
                                       {"x-content-type-options", "nosniff"},
                                       {"referrer-policy", "strict-origin-when-cross-origin"},
                                       {"permissions-policy", "camera=(), microphone=(), geolocation=()"},
                                       {"cross-origin-opener-policy", "same-origin"}}));

  // Each set-cookie value is a header line of its own (regression: they used to be joined with
  // ", ", which browsers cannot split again); one that cannot be sent is dropped.
  const HttpResponse cookies =
      response_of(R"({"ok":true,"headers":{"set-cookie":"z=0"},"setCookies":["a=1; Path=/","b=2, c","bad\nline"]})");
  EXPECT_EQ(cookies.headers, with_security({{"content-type", "text/plain; charset=utf-8"},
                                            {"set-cookie", "z=0"},
                                            {"set-cookie", "a=1; Path=/"},
                                            {"set-cookie", "b=2, c"}}));

  EXPECT_EQ(response_of(R"({"ok":true,"status":100})").status, 100u);
  EXPECT_EQ(response_of(R"({"ok":true,"status":999})").status, 999u);
  for (const std::string_view record : {R"({"ok":true,"status":99})", R"({"ok":true,"status":1000})"}) {
    const auto result = api_response(*read_response_record(record));
    ASSERT_FALSE(result) << record;
    EXPECT_EQ(result.error().text(), "Invalid API response status: invalid status code");
  }
}

// An application with one API route whose renderer is the replay fake.
class RenderApiTest : public ::testing::Test {
 protected:
  RenderApiTest() : cwd_(project_.root()) { project_.dir().write("app/api/[id]/route.ts", "export function GET() {}"); }

  std::expected<HttpResponse, TolvekError> run(std::string method = "GET") const {
    const ServerConfig config = ServerConfig::dev(project_.root(), "127.0.0.1", 0);
    RouteEntry route{"app/api/[id]/route", "/api/:id", RouteKind::Api, config.app_dir / "api/[id]/route.ts", {}, {}, {}, {}};
    return run_blocking(render_api(config, std::move(route), std::move(method), "/api/7", {{"id", "7"}}));
  }
  std::string route_file() const { return (project_.root() / "app/api/[id]/route.ts").string(); }

  FakeRendererProject project_{{"api-renderer.mjs"}};
  ScopedCwd cwd_;
};

TEST_F(RenderApiTest, PassesTheRequestAndAnswersWithTheHandlersResponse) {
  project_.replay(R"({"ok":true,"status":202,"headers":{"x-id":"7"},"body":"done"})", 0, "handler log\n");
  const auto response = run("POST");
  ASSERT_TRUE(response) << response.error().text();
  EXPECT_EQ(project_.last_args(),
            "[\"" + project_.root().string() + "\",\"" + route_file() + "\",\"POST\",\"/api/7\",\"{\\\"id\\\":\\\"7\\\"}\"]");
  EXPECT_EQ(response->status, 202u);
  EXPECT_EQ(response->body, "done");
  EXPECT_EQ(response->header("x-id"), "7");
}

TEST_F(RenderApiTest, FailureRecordsAndExitStatusesGiveTol1200) {
  const auto tol1200 = [&](std::string_view why) {
    return "TOL1200: API route execution failed\nFile: " + route_file() + "\n\nWhy:\n  " + std::string(why) +
           "\n\nFix:\n  Check the route handler export and its imports.\n";
  };
  struct Row {
    std::string_view stdout_text;
    int exit_code;
    std::string expected;
  };
  const Row rows[] = {
      // The exit status does not change how a failure record reads.
      {R"({"ok":false,"message":"boom"})", 0, tol1200("TOL1200: boom")},
      {R"({"ok":false,"message":"boom"})", 1, tol1200("TOL1200: boom")},
      {R"({"ok":false,"code":"E_HANDLER","message":"boom","stack":"at GET"})", 1, tol1200("E_HANDLER: boom\n\nat GET")},
      // "ok" true does not make up for a failed exit.
      {R"({"ok":true,"status":200})", 1, tol1200("TOL1200: API route failed without an error message")},
      {R"({"ok":true,"message":"half done"})", 3, tol1200("TOL1200: half done")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.stdout_text);
    project_.replay(row.stdout_text, row.exit_code);
    const auto response = run();
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().text(), row.expected);
  }

  project_.replay(R"({"ok":true,"status":70000})", 0, "err text");
  EXPECT_EQ(run().error().text(),
            "API route returned invalid renderer output: invalid value: 70000, expected a 16-bit unsigned integer "
            "for field `status`\nstdout:\n{\"ok\":true,\"status\":70000}\nstderr:\nerr text");
  project_.replay("");
  EXPECT_THAT(run().error().text(), StartsWith("API route returned invalid renderer output: [json.exception."));

  fs::remove_all(project_.root() / "node_modules");
  EXPECT_EQ(run().error().text(),
            "TOL1202: API renderer was not found\n\nWhy:\n  Tolvek could not find the Node API renderer used to "
            "transform and execute route handlers.\n\nFix:\n  Run pnpm install from the monorepo root, or install the "
            "tolvek package in the app.\n");
}

}  // namespace
}  // namespace tolvek
