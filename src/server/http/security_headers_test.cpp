/*
 * Checks that the security headers replace earlier values of their names in any letter case and
 * keep other headers, status and body, and that a script error becomes an escaped console.error
 * call.
 */
#include "server/http/security_headers.hpp"

#include <gtest/gtest.h>

namespace tolvek {
namespace {

TEST(SecurityHeaders, ReplaceEarlierValuesInAnyCaseAndLeaveOthers) {
  HeaderList headers{{"Referrer-Policy", "no-referrer"},
                     {"content-type", "text/html"},
                     {"X-CONTENT-TYPE-OPTIONS", "a"},
                     {"x-content-type-options", "b"}};
  // The first call removes the mixed-case Referrer-Policy and both x-content-type-options entries
  // and appends the table values after content-type; the second call must replace those rather
  // than add copies.
  apply_security_headers(headers);
  apply_security_headers(headers);  // twice still leaves one value per name
  const HeaderList expected{{"content-type", "text/html"},
                            {"x-content-type-options", "nosniff"},
                            {"referrer-policy", "strict-origin-when-cross-origin"},
                            {"permissions-policy", "camera=(), microphone=(), geolocation=()"},
                            {"cross-origin-opener-policy", "same-origin"}};
  EXPECT_EQ(headers, expected);
}

TEST(SecurityHeaders, WithSecurityHeadersKeepsStatusAndBody) {
  const HttpResponse response = with_security_headers(HttpResponse{201, {{"x", "1"}}, "body"});
  EXPECT_EQ(response.status, 201u);
  EXPECT_EQ(response.body, "body");
  // The one given header plus the four from the table.
  EXPECT_EQ(response.headers.size(), 5u);
}

TEST(ScriptErrorResponse, LogsTheErrorTextAsAStringLiteral) {
  const HttpResponse response = script_error_response(TolvekError::message("Boom\n\"quoted\""));
  EXPECT_EQ(response.status, 500u);
  EXPECT_EQ(response.body, R"(console.error("Boom\n\"quoted\"");)");
  // The content type set by the error response replaces the one text_response gives, so five
  // headers remain, not six.
  EXPECT_EQ(response.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(response.header("cross-origin-opener-policy"), "same-origin");
  EXPECT_EQ(response.headers.size(), 5u);
}

}  // namespace
}  // namespace tolvek
