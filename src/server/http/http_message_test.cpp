/*
 * Tests how HttpRequest splits a table of request-target forms into path and query, and how
 * HttpResponse applies the head-size rule at its limit and above it.
 */
#include "server/http/http_message.hpp"

#include <gtest/gtest.h>

namespace tolvek {
namespace {

TEST(HttpRequest, PathAndQueryOfEachTargetForm) {
  struct Row {
    std::string_view target, path;
    std::optional<std::string_view> query;
    const char* why;
  };
  // Each row gives a target, the expected path, the expected query (nullopt when there is no '?')
  // and a label that SCOPED_TRACE shows when the row fails.
  const Row rows[] = {
      {"/blog/x?path=/a&t=1", "/blog/x", "path=/a&t=1", "origin form"},
      {"/blog/x", "/blog/x", std::nullopt, "no query"},
      {"/?", "/", "", "an empty query is still a query"},
      {"?path=/", "/", "path=/", "no path: the root"},
      {"/a?b?c", "/a", "b?c", "only the first question mark separates"},
      {"/http://x/y", "/http://x/y", std::nullopt, "a path that holds a URL stays a path"},
      // Proxies send the absolute form, which HTTP/1.1 servers must accept: the URL's path counts.
      {"http://127.0.0.1:3000/__tolvek/trace?path=/", "/__tolvek/trace", "path=/", "absolute form"},
      {"http://example.com", "/", std::nullopt, "absolute form without a path"},
      {"https://example.com?path=/", "/", "path=/", "absolute form with a query and no path"},
      {"*", "*", std::nullopt, "asterisk form"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    HttpRequest request;
    request.target = std::string(row.target);
    EXPECT_EQ(request.path(), row.path);
    EXPECT_EQ(request.query(), row.query);
  }
}

// The head is counted as it goes on the wire: "name: value\r\n" per field.
TEST(HttpResponse, OversizedHeadIsReplacedByA500NamingItsSize) {
  // The value is the limit less 9 bytes (5 for the name, 2 for ": ", 2 for the line end), so the
  // head is exactly the limit and is let through.
  HttpResponse fits{200, {{"x-big", std::string(kResponseHeadLimit - 9, 'a')}}, "ok"};
  EXPECT_EQ(response_head_size(fits), kResponseHeadLimit);
  EXPECT_FALSE(oversized_head_refusal(fits).has_value());

  HttpResponse over{200, {{"x-big", std::string(200'000, 'a')}, {"x-more", "1"}}, "ok"};
  const auto refusal = oversized_head_refusal(over);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->status, 500u);
  // The first field counts 5+2+200000+2 = 200009 and the second 6+2+1+2 = 11, which makes 200020.
  EXPECT_EQ(refusal->body, "Response header fields too large: 200020 bytes, more than the 65536 that can be sent");
}

}  // namespace
}  // namespace tolvek
