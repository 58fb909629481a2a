/*
 * Tests RequestCounters and metrics_allowed. `record` takes a route label, a status and a
 * duration. It keeps one request counter per route and status, and feeds every duration into a
 * single histogram. `write_prometheus` appends the text of both families, counters first. Patterns
 * beyond the table's kSlots are counted as "other", and label values are escaped. metrics_allowed
 * is checked against a table of peer addresses, forwarding headers and bearer tokens.
 */
#include "server/ops/metrics.hpp"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tolvek {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The four durations are 0.002, 0.02, 3 and 0.0005 seconds, so the histogram sum is 3.0225 and its
// count is 4, whatever the routes.
TEST(RequestCounters, CountsByRouteAndStatusWithOneHistogram) {
  RequestCounters counters;
  counters.record("/blog/:slug", 200, 2ms);
  counters.record("/blog/:slug", 200, 20ms);
  counters.record("/blog/:slug", 404, 3s);
  counters.record("static", 418, 500us);  // not counted one by one: under its class
  std::string text;
  counters.write_prometheus(text);
  // Slots come in the order of the table, so each counter is looked for on its own.
  for (const char* line : {"tolvek_http_requests_total{route=\"/blog/:slug\",status=\"200\"} 2\n",
                           "tolvek_http_requests_total{route=\"/blog/:slug\",status=\"404\"} 1\n",
                           "tolvek_http_requests_total{route=\"static\",status=\"4xx\"} 1\n"}) {
    EXPECT_THAT(text, HasSubstr(line));
  }
  // The counter family's HELP and TYPE lines open the text, and the histogram family closes it.
  EXPECT_TRUE(text.starts_with("# HELP tolvek_http_requests_total Requests answered, by route pattern and status.\n"
                               "# TYPE tolvek_http_requests_total counter\n"));
  // Buckets are cumulative: 0.0005 s falls in le=0.001 (1), 0.002 s joins at le=0.0025 (2), 0.02 s
  // at le=0.025 (3), and 3 s first fits at le=10 (4).
  EXPECT_TRUE(text.ends_with(
      "# HELP tolvek_http_request_duration_seconds Time from a request's head to its answer.\n"
      "# TYPE tolvek_http_request_duration_seconds histogram\n"
      "tolvek_http_request_duration_seconds_bucket{le=\"0.001\"} 1\n"
      "tolvek_http_request_duration_seconds_bucket{le=\"0.0025\"} 2\n"
      "tolvek_http_request_duration_seconds_bucket{le=\"0.005\"} 2\n"
      "tolvek_http_request_duration_seconds_bucket{le=\"0.01\"} 2\n"
      "tolvek_http_request_duration_seconds_bucket{le=\"0.025\"} 3\n"
      "tolvek_http_request_duration_seconds_bucket{le=\"0.05\"} 3\n"
      "tolvek_http_request_duration_seconds_bucket{le=\"0.1\"} 3\n"
      "tolvek_http_request_duration_seconds_bucket{le=\"0.25\"} 3\n"
      "tolvek_http_request_duration_seconds_bucket{le=\"0.5\"} 3\n"
      "tolvek_http_request_duration_seconds_bucket{le=\"1\"} 3\n"
      "tolvek_http_request_duration_seconds_bucket{le=\"2.5\"} 3\n"
      "tolvek_http_request_duration_seconds_bucket{le=\"10\"} 4\n"
      "tolvek_http_request_duration_seconds_bucket{le=\"+Inf\"} 4\n"
      "tolvek_http_request_duration_seconds_sum 3.0225\n"
      "tolvek_http_request_duration_seconds_count 4\n"))
      << text;
}

TEST(RequestCounters, PatternsPastTheTableAreCountedAsOtherAndLabelsAreEscaped) {
  RequestCounters counters;
  // There are kSlots + 10 distinct patterns: the first kSlots take the slots, and the last 10
  // share the "other" label.
  for (std::size_t i = 0; i < RequestCounters::kSlots + 10; ++i) counters.record("/r" + std::to_string(i), 200, 1ms);
  std::string text;
  counters.write_prometheus(text);
  EXPECT_THAT(text, HasSubstr("tolvek_http_requests_total{route=\"other\",status=\"200\"} 10\n"));
  counters.record("/r0", 200, 1ms);  // a pattern that has its slot keeps it
  text.clear();
  counters.write_prometheus(text);
  // The count is 2: the request from the loop plus the one just recorded.
  EXPECT_THAT(text, HasSubstr("tolvek_http_requests_total{route=\"/r0\",status=\"200\"} 2\n"));

  RequestCounters escaped;
  escaped.record("/q\"\\\n", 200, 1ms);
  text.clear();
  escaped.write_prometheus(text);
  EXPECT_THAT(text, HasSubstr("tolvek_http_requests_total{route=\"/q\\\"\\\\\\n\",status=\"200\"} 1\n"));
}

// The token must match whole, so a changed letter or a prefix fails. The header name and the
// Bearer scheme match in any letter case. An empty bearer is refused when no token is configured.
TEST(MetricsAllowed, LoopbackPeersThatForwardNobodyOrTheTokenHolder) {
  struct Row {
    const char* why;
    std::string remote;
    HeaderList headers;
    std::string token;
    bool allowed;
  };
  const Row rows[] = {
      {"a loopback peer", "127.0.0.1", {}, "", true},
      {"IPv6 loopback", "::1", {}, "", true},
      {"a remote peer", "203.0.113.9", {}, "", false},
      // A proxy on the same machine is a loopback peer for every client behind it.
      {"a loopback proxy forwarding a client", "127.0.0.1", {{"X-Forwarded-For", "203.0.113.9"}}, "", false},
      {"a loopback proxy naming a client in Forwarded", "127.0.0.1", {{"forwarded", "for=203.0.113.9"}}, "", false},
      {"the token from anywhere", "203.0.113.9", {{"Authorization", "Bearer s3cret"}}, "s3cret", true},
      {"the scheme in any letter case", "203.0.113.9", {{"authorization", "bearer s3cret"}}, "s3cret", true},
      {"a wrong token", "203.0.113.9", {{"authorization", "Bearer s3cres"}}, "s3cret", false},
      {"a token prefix", "203.0.113.9", {{"authorization", "Bearer s3cre"}}, "s3cret", false},
      {"no token configured: an empty bearer is nothing", "203.0.113.9", {{"authorization", "Bearer "}}, "", false},
      {"an unknown peer", "", {}, "", false},
  };
  // Each row is sent as a GET for the metrics path; only the peer address, the headers and the
  // configured token change from row to row.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    HttpRequest request;
    request.method = "GET";
    request.target = "/__tolvek/metrics";
    request.remote_address = row.remote;
    request.headers = row.headers;
    EXPECT_EQ(metrics_allowed(request, row.token), row.allowed);
  }
}

}  // namespace
}  // namespace tolvek
