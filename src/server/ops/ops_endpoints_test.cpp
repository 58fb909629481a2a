// The health and metrics endpoints of a running server, through its sockets.
#include <cstdlib>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/test_http.hpp"
#include "support/test_dir.hpp"

namespace tolvek {
namespace {

using ::testing::HasSubstr;
using test_http::get;
using test_http::request;
using test_http::TestServer;

// This is the server's whole 404 body for a path no route matches, and it is compared byte for
// byte below.
constexpr std::string_view kNotFoundPage =
    "<!doctype html><html><body><main><h1>Tolvek Error</h1><pre>Route not found</pre></main></body></html>";

class OpsEndpointsTest : public ::testing::Test {
 protected:
  OpsEndpointsTest() { dir_.write("app/page.tsx", "export default function Home() {}"); }
  ServerConfig dev_config() const { return ServerConfig::dev(dir_.path(), "127.0.0.1", 0); }
  TestDir dir_;
};

TEST_F(OpsEndpointsTest, HealthFollowsThePhaseAndSaysNothingElse) {
  TestServer server(dev_config());
  struct Row {
    ServerHealth::Phase phase;
    unsigned status;
    std::string_view body;
  };
  const Row rows[] = {
      {ServerHealth::Phase::Starting, 503, "unavailable"},
      {ServerHealth::Phase::Serving, 200, "ok"},
      {ServerHealth::Phase::Draining, 503, "unavailable"},
  };
  // Only the Serving phase answers 200 "ok"; Starting and Draining both answer 503 "unavailable",
  // and every phase sends no-store.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.status);
    server.state().ops->health.set_phase(row.phase);
    const auto response = get(server.port(), "/__tolvek/health");
    EXPECT_EQ(response.status, row.status);
    EXPECT_EQ(response.body, row.body);
    EXPECT_EQ(response.header("cache-control"), "no-store");
  }
  // A POST to the health path gets 405, not the 404 an unknown path gets.
  EXPECT_EQ(request(server.port(), "POST", "/__tolvek/health").status, 405u);
}

TEST_F(OpsEndpointsTest, MetricsAreShownToLoopbackPeersAndHiddenBehindAProxy) {
  TestServer server(dev_config());
  (void)get(server.port(), "/nowhere");
  const auto shown = get(server.port(), "/__tolvek/metrics");
  EXPECT_EQ(shown.status, 200u);
  EXPECT_EQ(shown.header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  // The earlier request for /nowhere was counted under the "unmatched" route with status 404.
  EXPECT_THAT(shown.body, HasSubstr("tolvek_http_requests_total{route=\"unmatched\",status=\"404\"} "));
  EXPECT_THAT(shown.body, HasSubstr("# TYPE tolvek_render_queue_length gauge\n"));
  // No Redis configured: no fallback state to report.
  EXPECT_THAT(shown.body, ::testing::Not(HasSubstr("tolvek_rate_limit_redis_fallback")));

  // A request a proxy forwarded gets exactly what an unknown path gets, whatever its method.
  for (const std::string_view method : {"GET", "POST"}) {
    SCOPED_TRACE(method);
    // The test client connects over loopback, so the X-Forwarded-For header alone is what makes
    // metrics_allowed refuse it.
    const auto hidden = request(server.port(), method, "/__tolvek/metrics", "X-Forwarded-For: 203.0.113.9\r\n");
    EXPECT_EQ(hidden.status, 404u);
    EXPECT_EQ(hidden.body, kNotFoundPage);
  }
}

}  // namespace
}  // namespace tolvek
