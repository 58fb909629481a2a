/*
 * Checks `RequestOptions::from_environment` against a table of environment settings. Each row sets
 * `TOLVEK_REQUEST_DATA` and `TOLVEK_API_BODY_LIMIT` through `ScopedEnv`, then expects either the
 * parsed options or an exact error text. The rows cover the defaults, a zero limit, "off" beating
 * a given limit, an unknown switch value and malformed limits: a unit suffix, a sign, an empty
 * value and a number too large for `std::size_t`.
 */
#include "server/request_options.hpp"

#include <gtest/gtest.h>

#include "server/node/test_env.hpp"

namespace tolvek {
namespace {

using test_env::ScopedEnv;

TEST(RequestOptions, FromTheEnvironment) {
  struct Row {
    const char* data;
    const char* limit;
    bool pass;
    std::optional<std::size_t> api_limit;
    std::string_view error;  // empty: accepted
  };
  const Row rows[] = {
      {nullptr, nullptr, true, kDefaultApiBodyLimit, ""},
      {"on", "4096", true, 4096, ""},
      {nullptr, "0", true, 0, ""},  // every body refused
      {"off", "4096", false, std::nullopt, ""},  // off wins: bodies are skipped unread
      {nullptr, "1k", true, {}, "Invalid TOLVEK_API_BODY_LIMIT: 1k (expected a number of bytes)"},
      {nullptr, "-1", true, {}, "Invalid TOLVEK_API_BODY_LIMIT: -1 (expected a number of bytes)"},
      {nullptr, "", true, {}, "Invalid TOLVEK_API_BODY_LIMIT:  (expected a number of bytes)"},
      {nullptr, "99999999999999999999999", true, {},
       "Invalid TOLVEK_API_BODY_LIMIT: 99999999999999999999999 (expected a number of bytes)"},
      {"no", nullptr, true, {}, "Invalid TOLVEK_REQUEST_DATA: no (expected on or off)"},
  };
  for (const Row& row : rows) {
    ScopedEnv data("TOLVEK_REQUEST_DATA", row.data);
    ScopedEnv limit("TOLVEK_API_BODY_LIMIT", row.limit);
    const auto options = RequestOptions::from_environment();
    // A null setting prints as "-", so a failing row is named by its two values, for example "-
    // 1k" or "off 4096".
    const std::string label = std::string(row.data ? row.data : "-") + " " + (row.limit ? row.limit : "-");
    if (!row.error.empty()) {
      ASSERT_FALSE(options) << label;
      EXPECT_EQ(options.error().text(), row.error);
      // An error row holds no options, so the value checks below are skipped.
      continue;
    }
    // gtest evaluates the streamed message only when the assertion fails, so `error()` is read
    // only when `options` holds an error.
    ASSERT_TRUE(options) << label << ": " << options.error().text();
    EXPECT_EQ(options->pass_request, row.pass) << label;
    EXPECT_EQ(options->api_body_limit, row.api_limit) << label;
  }
}

}  // namespace
}  // namespace tolvek
