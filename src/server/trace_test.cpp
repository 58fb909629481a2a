/*
 * Tests that in production the trace endpoint answers only loopback peers, or any peer when
 * TOLVEK_TRACE_PUBLIC is exactly "1", while development answers every peer. A refused request must
 * look like an unknown route: the same 404 page body and headers.
 */
#include "server/trace.hpp"

#include <gtest/gtest.h>

#include "server/request_handling.hpp"
#include "server/node/test_env.hpp"
#include "support/test_dir.hpp"

namespace tolvek {
namespace {

using test_env::ScopedEnv;

// Regression: in production the trace, which names the server's directories, answered anyone.
TEST(TraceEndpoint, ProductionAnswersLoopbackPeersOnlyUnlessMadePublic) {
  TestDir dir;
  dir.write("app/page.tsx", "export default 1");
  dir.write(".tolvek/server/app/page.tsx", "export default 1");
  const auto dev = make_app_state(ServerConfig::dev(dir.path(), "0.0.0.0", 0));
  const auto production = make_app_state(ServerConfig::production(dir.path(), "0.0.0.0", 0));
  struct Row {
    const char* why;
    const AppState& state;
    const char* peer;
    const char* public_setting;
    unsigned status;
  };
  const Row rows[] = {
      {"IPv4 loopback", *production, "127.0.0.1", nullptr, 200},
      {"another IPv4 loopback address", *production, "127.0.0.2", nullptr, 200},
      {"IPv6 loopback", *production, "::1", nullptr, 200},
      {"a remote peer", *production, "203.0.113.9", nullptr, 404},
      {"an unknown peer", *production, "", nullptr, 404},
      {"a remote peer with TOLVEK_TRACE_PUBLIC=1", *production, "203.0.113.9", "1", 200},
      {"a remote peer with another value", *production, "203.0.113.9", "yes", 404},
      {"development answers every peer", *dev, "203.0.113.9", nullptr, 200},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    // Declared inside the loop, so each row's setting ends with that row.
    ScopedEnv setting("TOLVEK_TRACE_PUBLIC", row.public_setting);
    HttpRequest request;
    request.method = "GET";
    request.target = "/__tolvek/trace?path=/";
    request.remote_address = row.peer;
    const HttpResponse response = trace_endpoint(row.state, request);
    EXPECT_EQ(response.status, row.status);
    // A refusal gives the generic not-found page, so the response does not reveal that a trace
    // endpoint exists at this path.
    if (row.status == 404) {
      EXPECT_EQ(response.body, error_page("Route not found"));
      EXPECT_EQ(response.headers, html_response(404, error_page("Route not found")).headers);
    }
  }
}

}  // namespace
}  // namespace tolvek
