// Black-box tests of the running server: each starts it on a free loopback port over a small
// project in a temporary directory and talks HTTP to it through plain sockets.
#include <chrono>
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/page/escaping.hpp"
#include "server/node/test_env.hpp"
#include "server/live/hot_reload.hpp"
#include "server/request_handling.hpp"
#include "server/serve.hpp"
#include "server/test_http.hpp"
#include "support/test_dir.hpp"

namespace tolvek {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using test_http::Connection;
using test_http::get;
using test_http::parse_response;
using test_http::request;
using test_http::TestServer;
using test_http::WireResponse;

// A public file larger than one piece of a streamed body, with bytes that show any piece out of place.
const std::string kBigFile = [] {
  // Appends "0,", "1,", "2,"… until the text reaches 300,000 bytes. Each number appears once and
  // in order, so a repeated, dropped or swapped piece changes the text.
  std::string bytes;
  for (int i = 0; bytes.size() < 300'000; ++i) bytes += std::to_string(i) + ",";
  return bytes;
}();

// The body the fallback returns for a path that matches no file and no route, shared by every test
// that expects a plain 404.
constexpr std::string_view kNotFoundPage =
    "<!doctype html><html><body><main><h1>Tolvek Error</h1><pre>Route not found</pre></main></body></html>";

// Counting the header as well as reading it makes a doubled x-content-type-options fail, which a
// lookup of the first value alone would miss.
void expect_security_headers(const WireResponse& response, std::string_view what) {
  SCOPED_TRACE(what);
  EXPECT_EQ(response.header_count("x-content-type-options"), 1u);
  EXPECT_EQ(response.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(response.header("referrer-policy"), "strict-origin-when-cross-origin");
  EXPECT_EQ(response.header("permissions-policy"), "camera=(), microphone=(), geolocation=()");
  EXPECT_EQ(response.header("cross-origin-opener-policy"), "same-origin");
}

// Two absent headers are enough to show that the layer adding the security headers never ran for
// this answer.
void expect_no_security_headers(const WireResponse& response, std::string_view what) {
  SCOPED_TRACE(what);
  EXPECT_EQ(response.header_count("x-content-type-options"), 0u);
  EXPECT_EQ(response.header_count("referrer-policy"), 0u);
}

// A project with a few routes, public files and one built client file.
class ServerTest : public ::testing::Test {
 protected:
  // Routes cover a static page, a dynamic segment, a catch-all, and a page (/about) shadowed by a
  // public file, plus an API route. Public files cover case, a literal "%20" in a name, a space
  // and a big file. secret.txt lies outside public/ for the traversal test.
  ServerTest() {
    dir_.write("app/page.tsx", "export default function Home() {}");
    dir_.write("app/blog/[slug]/page.tsx", "export default function Post() {}");
    dir_.write("app/docs/[...path]/page.tsx", "export default function Docs() {}");
    dir_.write("app/about/page.tsx", "export default function About() {}");
    dir_.write("app/api/users/route.ts", "export function GET() {}");
    dir_.write("public/logo.png", "PNG");
    dir_.write("public/favicon.ico", "ICO");
    dir_.write("public/LOGO.PNG", "UPPER");
    dir_.write("public/styles/site.css", "body{}");
    dir_.write("public/about", "the public file");
    dir_.write("public/a%20b.txt", "percent");
    dir_.write("public/a b.txt", "space");
    dir_.write("public/big.txt", kBigFile);
    dir_.write("secret.txt", "SECRET");
    dir_.write(".tolvek/client/app-1234.js", "console.log(1)");
  }

  // Port 0 lets the system choose a free port, which the tests read back through
  // `TestServer::port`.
  ServerConfig dev_config() const { return ServerConfig::dev(dir_.path(), "127.0.0.1", 0); }

  TestDir dir_;
};

TEST_F(ServerTest, EndpointTableRoutesFixedPathsAndRefusesOtherMethods) {
  TestServer server(dev_config());
  struct Row {
    std::string_view method, target;
    unsigned status;
    std::string_view allow;  // expected Allow header of a 405
    std::string_view body;
  };
  // Only the 405 rows give an Allow value. An empty one means the Allow and security-header checks
  // are skipped for that row.
  const Row rows[] = {
      {"POST", "/__tolvek/hmr", 405, "GET,HEAD", ""},
      {"GET", "/__tolvek/action", 405, "POST", ""},
      {"PUT", "/__tolvek/trace", 405, "GET,HEAD", ""},
      {"DELETE", "/__tolvek/client", 405, "GET,HEAD", ""},
      {"GET", "/__tolvek/hmr", 426, "", "Connection header did not include 'upgrade'"},
      {"GET", "/__tolvek/client", 400, "", "Failed to deserialize query string: missing field `path`"},
      {"POST", "/__tolvek/action?path=/nowhere&name=x", 404, "", "Route not found for action"},
      // Exact paths only: a trailing slash is an ordinary path for the fallback.
      {"GET", "/__tolvek/trace/", 404, "", kNotFoundPage},
      // An absolute-form target (as proxies send it) is routed by its URL's path.
      {"GET", "http://127.0.0.1/__tolvek/trace", 400, "", "Failed to deserialize query string: missing field `path`"},
      {"PUT", "http://127.0.0.1/__tolvek/hmr", 405, "GET,HEAD", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.method) + " " + std::string(row.target));
    const auto response = request(server.port(), row.method, row.target);
    EXPECT_EQ(response.status, row.status);
    EXPECT_EQ(response.body, row.body);
    // The 405 answers are produced before the layer that adds the security headers, so they must
    // carry Allow but none of those headers.
    if (!row.allow.empty()) {
      EXPECT_EQ(response.header("allow"), row.allow);
      expect_no_security_headers(response, "405 comes from the router");
    }
  }
}

TEST_F(ServerTest, HeadIsAnsweredAsGetWithoutTheBody) {
  TestServer server(dev_config());
  // The targets cover an endpoint, a small file, the streamed big file and the 404 page. So HEAD's
  // Content-Length must match every kind of body, streamed ones included.
  for (const std::string_view target : {"/__tolvek/trace?path=/blog/x", "/logo.png", "/big.txt", "/missing"}) {
    SCOPED_TRACE(target);
    const auto full = get(server.port(), target);
    const auto head = request(server.port(), "HEAD", target);
    EXPECT_EQ(head.status, full.status);
    EXPECT_EQ(head.header("content-type"), full.header("content-type"));
    // HEAD sends no body, yet its Content-Length must equal the size of the body GET returns.
    EXPECT_EQ(head.header("content-length"), std::to_string(full.body.size()));
    EXPECT_EQ(head.body, "");
  }
}

TEST_F(ServerTest, ActionBodyOverTheLimitIsRefusedBeforeItIsSent) {
  TestServer server(dev_config());
  Connection connection(server.port());
  // Only the head is sent: the answer must come from the declared length alone.
  connection.send("POST /__tolvek/action?path=/&name=x HTTP/1.1\r\nHost: localhost\r\nContent-Length: 70000\r\n\r\n");
  const auto response = parse_response(connection.read_all());
  EXPECT_EQ(response.status, 413u);
  EXPECT_EQ(response.body, "Failed to buffer the request body: length limit exceeded");
  expect_no_security_headers(response, "413 comes from the body reader");

  // A chunked body has no declared length; it is cut off when it passes the limit.
  Connection chunked(server.port());
  const std::string chunk(40000, 'x');
  chunked.send("POST /__tolvek/action?path=/&name=x HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n");
  // 0x9c40 is 40000, so the second chunk brings the total to 80000. That passes 65536 partway
  // through the body.
  for (int i = 0; i < 2; ++i) chunked.send("9c40\r\n" + chunk + "\r\n");
  chunked.send("0\r\n\r\n");
  EXPECT_EQ(parse_response(chunked.read_all()).status, 413u);

  // Exactly the limit is accepted and reaches the endpoint.
  const auto at_limit = request(server.port(), "POST", "/__tolvek/action?path=/nowhere&name=x", "",
                                std::string(65536, 'y'));
  EXPECT_EQ(at_limit.status, 404u);
}

TEST_F(ServerTest, ExpectContinueGetsTheInterimAnswerBeforeTheBody) {
  TestServer server(dev_config());
  // One target reads the body for its endpoint and one serves a file and ignores it. Both must
  // send the interim answer.
  for (const std::string_view target : {"/__tolvek/action?path=/&name=x", "/logo.png"}) {
    SCOPED_TRACE(target);
    Connection connection(server.port());
    connection.send("POST " + std::string(target) +
                    " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
    const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
    // Reading exactly the interim's length leaves the final response unread for `read_all`.
    EXPECT_EQ(connection.read_some(interim.size()), interim);
    connection.send("hello");
    const auto response = parse_response(connection.read_all());
    // A status of 0 would mean no final response was parsed. 100 would mean only the interim
    // arrived.
    EXPECT_NE(response.status, 0u);
    EXPECT_NE(response.status, 100u);
  }
}

TEST_F(ServerTest, MalformedRequestsGet400AndTheServerGoesOn) {
  TestServer server(dev_config());
  // The four heads have no version, an unknown version (9), a header line without a colon, and a
  // Content-Length that is not a number.
  for (const std::string_view garbage :
       {"GARBAGE\r\n\r\n", "GET / HTTP/9\r\n\r\n", "GET /x HTTP/1.1\r\nBad Header\r\n\r\n",
        "POST /x HTTP/1.1\r\nHost: localhost\r\nContent-Length: 12x\r\n\r\n"}) {
    SCOPED_TRACE(garbage);
    Connection connection(server.port());
    connection.send(garbage);
    const auto response = parse_response(connection.read_all());
    EXPECT_EQ(response.status, 400u);
    EXPECT_THAT(response.body, StartsWith("Malformed HTTP request: "));
  }
  // The server must still accept and serve new connections after refusing malformed ones.
  EXPECT_EQ(get(server.port(), "/logo.png").status, 200u);
}

// Requests whose body length a proxy in front could read differently (request smuggling): each
// is refused and the connection closed, so the bytes after the head are never read as a request
// of their own. The smuggled request asks for a public file, which would answer 200.
TEST_F(ServerTest, AmbiguousFramingIsRefusedAndTheConnectionClosed) {
  TestServer server(dev_config());
  const std::string smuggled = "GET /logo.png HTTP/1.1\r\nHost: localhost\r\n\r\n";
  struct Row {
    std::string_view why;
    std::string head;  // sent with `smuggled` after it
    unsigned status;
    std::string_view body;
  };
  // Each head is followed by `smuggled`. A server that read past the head would answer a second
  // request for /logo.png.
  const Row rows[] = {
      {"a coding other than chunked leaves the length to Content-Length",
       "POST /x HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: identity\r\nContent-Length: 0\r\n\r\n", 400,
       "Malformed HTTP request: Transfer-Encoding together with Content-Length"},
      {"the same with the fields the other way round (the parser's own refusal)",
       "POST /x HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\nTransfer-Encoding: chunked\r\n\r\n", 400,
       "Malformed HTTP request: bad Transfer-Encoding"},
      {"not a coding this server knows", "POST /x HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: xchunked\r\n\r\n", 400,
       "Malformed HTTP request: Transfer-Encoding must end with a single chunked"},
      {"chunked not last", "POST /x HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked, identity\r\n\r\n", 400,
       "Malformed HTTP request: Transfer-Encoding must end with a single chunked"},
      {"chunked twice", "POST /x HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked, chunked\r\n\r\n", 400,
       "Malformed HTTP request: Transfer-Encoding must end with a single chunked"},
      {"an empty coding list", "POST /x HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: \r\n\r\n", 400,
       "Malformed HTTP request: Transfer-Encoding must end with a single chunked"},
      {"HTTP/1.0 has no chunked framing", "POST /x HTTP/1.0\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n", 400,
       "Malformed HTTP request: Transfer-Encoding in an HTTP/1.0 request"},
      {"a coding before chunked that is not decoded",
       "POST /x HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 501,
       "Transfer coding not implemented: gzip"},
      {"HTTP/1.1 without Host", "GET /logo.png HTTP/1.1\r\n\r\n", 400, "Malformed HTTP request: missing Host header"},
      {"two Host fields", "GET /logo.png HTTP/1.1\r\nHost: localhost\r\nHost: b\r\n\r\n", 400,
       "Malformed HTTP request: more than one Host header"},
      {"two Host fields in HTTP/1.0 too", "GET /logo.png HTTP/1.0\r\nHost: localhost\r\nhost: b\r\n\r\n", 400,
       "Malformed HTTP request: more than one Host header"},
      {"obs-fold with a space", "GET /logo.png HTTP/1.1\r\nHost: localhost\r\nX-Note: one\r\n two\r\n\r\n", 400,
       "Malformed HTTP request: obsolete line folding in a header field"},
      {"obs-fold with a tab, on the Host field itself", "GET /logo.png HTTP/1.1\r\nHost: localhost\r\n\tb\r\n\r\n", 400,
       "Malformed HTTP request: obsolete line folding in a header field"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    Connection connection(server.port(), 3000);
    const auto start = std::chrono::steady_clock::now();
    connection.send(row.head + smuggled);
    const std::string raw = connection.read_all();
    // The read has to end well before 2500 ms: the server must close the connection after
    // refusing, not leave it waiting.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500)) << "closed, not timed out";
    const auto response = parse_response(raw);
    EXPECT_EQ(response.status, row.status);
    EXPECT_EQ(response.body, row.body);
    // One head terminator in the whole stream means exactly one response. Equal first and last
    // positions prove that no second head was answered.
    EXPECT_EQ(raw.find("\r\n\r\n"), raw.rfind("\r\n\r\n")) << "the smuggled request was answered: " << raw;
  }

  // Sound framing is answered: HTTP/1.0 needs no Host, and a chunked body is read past.
  EXPECT_EQ(request(server.port(), "GET", "/logo.png").body, "PNG");
  Connection old(server.port());
  old.send("GET /logo.png HTTP/1.0\r\n\r\n");
  EXPECT_EQ(parse_response(old.read_all()).body, "PNG");
  Connection chunked(server.port());
  // The five-byte chunked body is read past so that the pipelined second request is parsed from
  // the right offset.
  chunked.send("POST /logo.png HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n" +
               std::string("GET /favicon.ico HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"));
  const std::string both = chunked.read_all();
  // Both file bodies appear only if the chunked body was consumed exactly and the next request was
  // answered.
  EXPECT_NE(both.find("\r\n\r\nPNG"), std::string::npos) << both;
  EXPECT_NE(both.find("\r\n\r\nICO"), std::string::npos) << both;
}

TEST_F(ServerTest, OversizedHeadersAreRefused) {
  TestServer server(dev_config());
  // A 40000-byte header pushes the head over the server's head limit, which the status 431
  // reports.
  const auto response = request(server.port(), "GET", "/logo.png", "X-Big: " + std::string(40000, 'a') + "\r\n");
  EXPECT_EQ(response.status, 431u);
  // The refused head does not stop the server from answering a normal request afterwards.
  EXPECT_EQ(get(server.port(), "/logo.png").status, 200u);
}

TEST_F(ServerTest, SilentConnectionsAreClosedAfterTheIdleTimeout) {
  TestServer server(dev_config(), HttpServerOptions{.idle_timeout = std::chrono::milliseconds(200)});
  const auto start = std::chrono::steady_clock::now();
  Connection silent(server.port());
  // Nothing is ever sent, so the 200 ms idle timeout must close the connection well within the 3 s
  // allowed.
  EXPECT_TRUE(silent.closed_by_peer());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

// Slowloris: a head sent a byte at a time would hold its descriptor for the whole idle timeout.
TEST_F(ServerTest, AHeadNotCompleteByTheHeaderDeadlineIsClosedWhileIdleConnectionsWait) {
  // The header deadline (300 ms) is far below the idle timeout (4 s), so a close within 2 s can
  // only come from the header deadline.
  TestServer server(dev_config(), HttpServerOptions{.idle_timeout = std::chrono::seconds(4),
                                                    .header_timeout = std::chrono::milliseconds(300)});
  Connection idle(server.port());
  Connection halfway(server.port());
  const auto start = std::chrono::steady_clock::now();
  halfway.send("GET /logo.png HTTP/1.1\r\nHost:");
  EXPECT_TRUE(halfway.closed_by_peer());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));

  // The connection that sent nothing yet is still open: waiting for a request is not a slow head.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  idle.send("GET /logo.png HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(parse_response(idle.read_all()).body, "PNG");
}

TEST_F(ServerTest, KeepAliveConnectionsServeSeveralRequests) {
  TestServer server(dev_config());
  Connection connection(server.port());
  // Both requests go out in one send. The second carries Connection: close so that `read_all` ends
  // once it is answered.
  connection.send("GET /logo.png HTTP/1.1\r\nHost: localhost\r\n\r\nGET /favicon.ico HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  const std::string both = connection.read_all();
  // The search starts at offset 1 to skip the first status line at offset 0 and find the second
  // response.
  const std::size_t second = both.find("HTTP/1.1 200", 1);
  ASSERT_NE(second, std::string::npos);
  EXPECT_EQ(parse_response(std::string_view(both).substr(0, second)).body, "PNG");
  EXPECT_EQ(parse_response(std::string_view(both).substr(second)).body, "ICO");
}

TEST_F(ServerTest, BuiltClientFilesAreServedWithTheLongLivedCacheHeader) {
  TestServer server(dev_config());
  const auto response = get(server.port(), "/__tolvek/client/app-1234.js");
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(response.body, "console.log(1)");
  EXPECT_EQ(response.header("content-type"), "text/javascript; charset=utf-8");
  // Client bundle names carry a hash, so they may be cached for a year as immutable. Public files
  // get no cache-control at all.
  EXPECT_EQ(response.header("cache-control"), "public, max-age=31536000, immutable");
  expect_security_headers(response, "client file");

  // Names with a separator or a parent reference, or no name at all, go on to the other lookups.
  for (const std::string_view target :
       {"/__tolvek/client/../client/app-1234.js", "/__tolvek/client/a/app-1234.js", "/__tolvek/client/",
        "/__tolvek/client/missing.js"}) {
    SCOPED_TRACE(target);
    const auto refused = get(server.port(), target);
    EXPECT_EQ(refused.status, 404u);
    EXPECT_EQ(refused.body, kNotFoundPage);
  }
}

TEST_F(ServerTest, PublicFilesAreServedByExactNameWithTheirContentType) {
  TestServer server(dev_config());
  struct Row {
    std::string_view target, content_type, body;
  };
  const Row rows[] = {
      {"/logo.png", "image/png", "PNG"},
      {"/favicon.ico", "application/octet-stream", "ICO"},
      // Extensions compare case-sensitively: PNG is not png.
      {"/LOGO.PNG", "application/octet-stream", "UPPER"},
      {"/styles/site.css", "text/css; charset=utf-8", "body{}"},
      {"//styles/./site.css", "text/css; charset=utf-8", "body{}"},
      // A public file shadows the route of the same path.
      {"/about", "application/octet-stream", "the public file"},
      // The path is not percent-decoded: %20 names a file whose name holds "%20".
      {"/a%20b.txt", "application/octet-stream", "percent"},
      // Sent in pieces from the open file rather than read whole.
      {"/big.txt", "application/octet-stream", kBigFile},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.target);
    const auto response = get(server.port(), row.target);
    EXPECT_EQ(response.status, 200u);
    EXPECT_EQ(response.header("content-type"), row.content_type);
    // No public file gets cache-control, unlike the immutable header on client bundles.
    EXPECT_EQ(response.header_count("cache-control"), 0u);
    EXPECT_EQ(response.body, row.body);
  }
  // Any method reads a public file.
  EXPECT_EQ(request(server.port(), "POST", "/logo.png", "", "ignored").body, "PNG");
}

TEST_F(ServerTest, PathsLeavingThePublicDirectoryNeverReachTheFileSystem) {
  TestServer server(dev_config());
  // The plain ".." targets climb above public/. The %2f and %2e targets are not decoded and so
  // name files that do not exist. "/C:/" tries a drive path. All must end as 404 without the
  // file's text.
  for (const std::string_view target :
       {"/../secret.txt", "/a/../../secret.txt", "/styles/../../secret.txt", "/..%2fsecret.txt",
        "/C:/secret.txt", "/%2e%2e/secret.txt"}) {
    SCOPED_TRACE(target);
    const auto response = get(server.port(), target);
    EXPECT_EQ(response.status, 404u);
    EXPECT_THAT(response.body, Not(HasSubstr("SECRET")));
  }
  // A backslash is not even a valid target character; whatever the answer, no file is read.
  EXPECT_THAT(get(server.port(), "/..\\secret.txt").body, Not(HasSubstr("SECRET")));
}

TEST_F(ServerTest, MatchedRoutesWithoutTheRuntimeAnswerThe500PageNamingTheMissingRenderer) {
  // Neither the project nor the working directory holds the runtime package.
  test_env::ScopedCwd cwd(dir_.path());
  test_env::ScopedEnv no_override("TOLVEK_SSR_RENDERER", nullptr);
  TestServer server(dev_config());
  // Any method on a page route reaches rendering, so the POST is matched and fails on the missing
  // renderer.
  const auto page = request(server.port(), "POST", "/blog/hello");
  EXPECT_EQ(page.status, 500u);
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.body, dev_error_page("TOL1102: SSR renderer was not found\n\nWhy:\n  Tolvek could not find the Node "
                                  "SSR renderer used to transform TSX and render React.\n\nFix:\n  Run pnpm install "
                                  "from the monorepo root, or install the tolvek package in the app.\n"));
  expect_security_headers(page, "500 page");

  // The API route is matched before its handlers are checked, so DELETE also ends at the missing
  // API renderer.
  const auto api = request(server.port(), "DELETE", "/api/users");
  EXPECT_EQ(api.status, 500u);
  EXPECT_THAT(api.body, HasSubstr("TOL1202: API renderer was not found"));
}

TEST_F(ServerTest, ErrorPagesShowTheDiagnosticOfABrokenApplication) {
  // A known client script is installed so that the error page's body can be compared byte for byte
  // below.
  install_hmr_client({"<script>hot reload</script>", "<script>hot reload once</script>"});
  TestServer server(dev_config());
  const auto missing = get(server.port(), "/nothing/here");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.body, kNotFoundPage);
  EXPECT_EQ(missing.header("content-type"), "text/html; charset=utf-8");
  expect_security_headers(missing, "404 page");

  // Routes are discovered on every request, so breaking the app shows at once.
  dir_.write("app/[broken/page.tsx", "export default 1");
  const auto broken = get(server.port(), "/nothing/here");
  EXPECT_EQ(broken.status, 500u);
  const std::string tol1002 =
      "<!doctype html><html><body><main><h1>Tolvek Error</h1><pre>TOL1002: Invalid dynamic route "
      "segment\n\nWhy:\n  Dynamic route segments must use [name], [...name], or [[name]].\n\nFix:\n  "
      "Rename the route folder to a valid dynamic segment.\n</pre></main>";
  // In development the page also carries the hot-reload client, which reloads it on any change.
  EXPECT_EQ(broken.body, tol1002 + "<script>globalThis.__TOLVEK_ERROR_PAGE__ = true;</script>" +
                             std::string(hmr_client_script()) + "</body></html>");
  {
    // Setting TOLVEK_DEV_ERROR_RELOAD to 0 removes the error-page marker and the reload script,
    // leaving the bare page.
    test_env::ScopedEnv plain("TOLVEK_DEV_ERROR_RELOAD", "0");
    EXPECT_EQ(get(server.port(), "/nothing/here").body, tol1002 + "</body></html>");
  }
  expect_security_headers(broken, "500 page");
  // Public files do not need discovery and keep being served.
  EXPECT_EQ(get(server.port(), "/logo.png").status, 200u);
}

TEST(ErrorPage, EscapesTheMessage) {
  // <, >, " and & are escaped, but the single quote passes through unchanged.
  EXPECT_EQ(error_page("<script>alert(\"x\")</script> & 'y'"),
            "<!doctype html><html><body><main><h1>Tolvek Error</h1><pre>&lt;script&gt;alert(&quot;x&quot;)"
            "&lt;/script&gt; &amp; 'y'</pre></main></body></html>");
}

TEST_F(ServerTest, TraceReportsTheRouteAndParametersOfAPath) {
  TestServer server(dev_config());
  const std::string root = dir_.path().string();
  // The %2F escapes decode to "/blog/hello", and the extra t=1 field is ignored.
  const auto response = get(server.port(), "/__tolvek/trace?path=%2Fblog%2Fhello&t=1");
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(response.header("content-type"), "application/json; charset=utf-8");
  expect_security_headers(response, "trace");
  // layoutChain, serverModules and clientModules are empty because the project has no layouts or
  // client modules.
  EXPECT_EQ(response.body,
            R"({"path":"/blog/hello","matched":true,"route":{"id":"app/blog/[slug]/page","path":"/blog/:slug",)"
            R"("kind":"page","file":")" + root + R"(/app/blog/[slug]/page.tsx","layoutChain":[],"serverModules":[],)"
            R"("clientModules":[],"runtime":"node"},"params":{"slug":"hello"},"runtime":"dev",)"
            R"("assets":{"publicDir":")" + root + R"(/public","appDir":")" + root + R"(/app"}})");

  // "/blog/a/b" has two segments after blog, which a single [slug] segment cannot match. So route
  // is null and params are empty.
  const auto unmatched = get(server.port(), "/__tolvek/trace?path=/blog/a/b");
  EXPECT_EQ(unmatched.status, 200u);
  EXPECT_EQ(unmatched.body, R"({"path":"/blog/a/b","matched":false,"route":null,"params":{},"runtime":"dev",)"
                            R"("assets":{"publicDir":")" + root + R"(/public","appDir":")" + root + R"(/app"}})");

  // "+" is a space and escapes are decoded; the parameter keeps the decoded query's bytes.
  EXPECT_THAT(get(server.port(), "/__tolvek/trace?path=/docs/a+b/%25").body,
              HasSubstr(R"("params":{"path":"a b/%"})"));
  // Characters that tools send unescaped although RFC 3986 does not allow them are taken as they are.
  EXPECT_THAT(get(server.port(), "/__tolvek/trace?path=/docs/a|b^c").body, HasSubstr(R"("params":{"path":"a|b^c"})"));

  // A route added while the server runs is seen without a restart.
  dir_.write("app/new/page.tsx", "export default 1");
  EXPECT_THAT(get(server.port(), "/__tolvek/trace?path=/new").body, HasSubstr(R"("matched":true)"));
}

TEST_F(ServerTest, TraceInProductionReadsTheBuildOutput) {
  // The double brackets make an optional segment: the path shows "/shop/:category?" and "/shop"
  // matches with empty params.
  dir_.write(".tolvek/server/app/shop/[[category]]/page.tsx", "export default 1");
  TestServer server(ServerConfig::production(dir_.path(), "127.0.0.1", 0));
  const std::string root = dir_.path().string();
  const auto response = get(server.port(), "/__tolvek/trace?path=/shop");
  EXPECT_THAT(response.body, HasSubstr(R"("path":"/shop/:category?")"));
  EXPECT_THAT(response.body, HasSubstr(R"("params":{},"runtime":"production","assets":{"publicDir":")" + root +
                                       R"(/.tolvek/assets","appDir":")" + root + R"(/.tolvek/server/app"}})"));
  // Public files come from the build output, not from public/.
  EXPECT_EQ(get(server.port(), "/logo.png").status, 404u);
}

TEST_F(ServerTest, SourceEndpointsExistInDevelopmentOnly) {
  dir_.write(".tolvek/server/app/page.tsx", "export default 1");
  const std::string frame = "/__tolvek/source-frame?file=app/page.tsx&line=1&column=1";
  const std::string editor = "/__tolvek/open-in-editor?file=app/page.tsx&line=1&column=1";
  TestServer dev(dev_config());
  // In development both paths reach their endpoints, whose answer here is a refusal and not the
  // 404 page.
  EXPECT_EQ(get(dev.port(), frame).body, "Cross-origin source request blocked");
  EXPECT_EQ(request(dev.port(), "POST", editor).body, "Cross-origin source request blocked");
  // Production has no such endpoints: the paths are ordinary paths for the fallback.
  TestServer production(ServerConfig::production(dir_.path(), "127.0.0.1", 0));
  // The same requests to production find no such endpoints and get the plain 404 page.
  for (const auto& [method, target] : {std::pair{"GET", frame}, std::pair{"POST", editor}}) {
    SCOPED_TRACE(target);
    const auto response = request(production.port(), method, target);
    EXPECT_EQ(response.status, 404u);
    EXPECT_EQ(response.body, kNotFoundPage);
  }
}

TEST_F(ServerTest, TraceRefusesABadQueryAndReportsFailuresAsScripts) {
  TestServer server(dev_config());
  struct Row {
    std::string_view target, body;
  };
  // Each of these answers is a query rejection: `path` missing, or given twice.
  const Row rows[] = {
      {"/__tolvek/trace", "Failed to deserialize query string: missing field `path`"},
      {"/__tolvek/trace?other=1", "Failed to deserialize query string: missing field `path`"},
      {"/__tolvek/trace?path=/a&path=/b", "Failed to deserialize query string: duplicate field `path`"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.target);
    const auto response = get(server.port(), row.target);
    EXPECT_EQ(response.status, 400u);
    EXPECT_EQ(response.body, row.body);
    EXPECT_EQ(response.header("content-type"), "text/plain; charset=utf-8");
    expect_no_security_headers(response, "query rejection");
  }
  // A "%" that starts no escape stands for itself, as in any form data.
  const auto literal_percent = get(server.port(), "/__tolvek/trace?path=/100%zz%");
  EXPECT_EQ(literal_percent.status, 200u);
  EXPECT_THAT(literal_percent.body, StartsWith(R"({"path":"/100%zz%","matched":false)"));

  // A route file path that is not UTF-8 cannot be written as JSON.
  std::filesystem::create_directories(dir_.path() / "app/bad\xff");
  dir_.write("app/bad\xff/page.tsx", "export default 1");
  const auto unwritable = get(server.port(), "/__tolvek/trace?path=/bad%EF%BF%BD");
  EXPECT_EQ(unwritable.status, 500u);
  EXPECT_EQ(unwritable.body, "Failed to serialize JSON response: path contains invalid UTF-8 characters");
  expect_security_headers(unwritable, "serialization failure");

  // Without app/, discovery fails with TOL1001. The trace answers with a console.error script
  // whose text is the diagnostic with newlines escaped.
  std::filesystem::remove_all(dir_.path() / "app");
  const auto failed = get(server.port(), "/__tolvek/trace?path=/");
  EXPECT_EQ(failed.status, 500u);
  EXPECT_EQ(failed.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(failed.body, "console.error(\"TOL1001: App directory was not found\\nFile: " + dir_.path().string() +
                             "/app\\n\\nWhy:\\n  Tolvek expects an app directory with page.tsx or route.ts "
                             "files.\\n\\nFix:\\n  Create app/page.tsx or set appDir in tolvek.config.ts.\\n\");");
  expect_security_headers(failed, "script error");
}

TEST_F(ServerTest, StartUpFailsBeforeListeningOnAMissingAppOrABadAddress) {
  // No build output exists under .tolvek/server/app, so start-up stops at route discovery with the
  // TOL1001 diagnostic.
  const auto no_app = start_server(ServerConfig::production(dir_.path(), "127.0.0.1", 0));
  ASSERT_FALSE(no_app);
  ASSERT_NE(no_app.error().diagnostic(), nullptr);
  EXPECT_STREQ(no_app.error().diagnostic()->code, "TOL1001");

  // The .invalid top-level domain is reserved and never resolves, so address resolution must fail.
  const auto unresolvable = start_server(ServerConfig::dev(dir_.path(), "no-such-host.invalid", 0));
  ASSERT_FALSE(unresolvable);
  EXPECT_THAT(unresolvable.error().text(), StartsWith("Invalid server address: "));

  TestServer first(dev_config());
  // The first server holds the port, so binding the same address fails with address_in_use. That
  // stays available as the error's cause.
  const auto taken = start_server(ServerConfig::dev(dir_.path(), "127.0.0.1", first.port()));
  ASSERT_FALSE(taken);
  // The address and the option that fixes it, above the system's words (kept as the cause).
  EXPECT_EQ(taken.error().text(), "Could not listen on 127.0.0.1:" + std::to_string(first.port()) +
                                      ": another program is using this port; choose a free one with --port <PORT>");
  ASSERT_NE(taken.error().io(), nullptr);
  EXPECT_EQ(taken.error().cause(), std::errc::address_in_use);
}

// A rebinding name reaches a production server unless TOLVEK_ALLOWED_HOSTS is set; development
// checks the Host always. The refusal comes from the head alone, before any endpoint.
TEST_F(ServerTest, HostIsCheckedInDevelopmentAndInProductionOnlyWithAllowedHosts) {
  // The production layout needs a built page and a file in .tolvek/assets to answer at all.
  dir_.write(".tolvek/server/app/page.tsx", "export default function Home() {}");
  dir_.write(".tolvek/assets/robots.txt", "ROBOTS");
  // Sends one raw request with the chosen Host and closes, so that every check sees only how the
  // server treats that Host.
  const auto status_for = [](const TestServer& server, std::string_view host, std::string_view target) {
    Connection connection(server.port());
    connection.send("GET " + std::string(target) + " HTTP/1.1\r\nHost: " + std::string(host) +
                    "\r\nConnection: close\r\n\r\n");
    return parse_response(connection.read_all());
  };
  const std::string refusal = "Host \"evil.example\" is not allowed. To allow it, add it to TOLVEK_ALLOWED_HOSTS.";
  {
    const test_env::ScopedEnv unset("TOLVEK_ALLOWED_HOSTS", nullptr);
    TestServer production(ServerConfig::production(dir_.path(), "127.0.0.1", 0));
    // With TOLVEK_ALLOWED_HOSTS unset, production serves any Host, even one with a port.
    EXPECT_EQ(status_for(production, "evil.example:80", "/robots.txt").body, "ROBOTS");
    TestServer dev(dev_config());
    // Development refuses the unknown name with 403 even though its port (80) is shown. localhost
    // with the same port passes.
    const auto refused = status_for(dev, "evil.example:80", "/logo.png");
    EXPECT_EQ(refused.status, 403u);
    EXPECT_EQ(refused.body, refusal);
    EXPECT_EQ(status_for(dev, "localhost:80", "/logo.png").body, "PNG");
  }
  const test_env::ScopedEnv listed("TOLVEK_ALLOWED_HOSTS", "shop.example");
  TestServer production(ServerConfig::production(dir_.path(), "127.0.0.1", 0));
  // Once the variable is set, production refuses every name not in its list.
  EXPECT_EQ(status_for(production, "evil.example", "/robots.txt").body, refusal);
  EXPECT_EQ(status_for(production, "shop.example", "/robots.txt").body, "ROBOTS");
  EXPECT_EQ(status_for(production, "10.0.0.5:8080", "/robots.txt").body, "ROBOTS");
}

// The HTTP layer's bound on a whole body, for a body read for its endpoint and one skipped.
TEST_F(ServerTest, ABodyNotCompleteInTimeGets408) {
  HttpServerOptions options;
  options.body_timeout = std::chrono::milliseconds(300);
  TestServer server(dev_config(), options);
  for (const std::string_view target : {"/__tolvek/action?path=/&name=x", "/logo.png"}) {
    SCOPED_TRACE(target);
    Connection connection(server.port());
    // Content-Length promises 10 bytes but only 3 arrive, so the 300 ms body timeout must end the
    // request with 408.
    connection.send("POST " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\nContent-Length: 10\r\n\r\nabc");
    const auto response = parse_response(connection.read_all());
    EXPECT_EQ(response.status, 408u);
    EXPECT_EQ(response.body, "Request body not complete within 300 ms");
  }
}

}  // namespace
}  // namespace tolvek
