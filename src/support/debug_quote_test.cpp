#include "support/debug_quote.hpp"

#include <gtest/gtest.h>

namespace tolvek {
namespace {

// The whole escaping table is exercised through `js_string_literal`; these rows are where the
// two targets part ways, and the common rule that both share.
TEST(DebugQuote, DebugFormKeepsTheShortNulEscapeEverywhere) {
  struct Row { std::string_view in; QuoteFor target; std::string_view out; const char* why; };
  const Row rows[] = {
      {std::string_view("\0" "1", 2), QuoteFor::Debug, R"("\01")", "debug forms are not parsed back"},
      {std::string_view("\0" "1", 2), QuoteFor::JavaScript, R"("\u{0}1")", "an octal escape in strict code"},
      {std::string_view("\0x", 2), QuoteFor::JavaScript, R"("\0x")", "no digit follows"},
      {"a\"\\\x01\xCC\x81\xFF", QuoteFor::Debug, "\"a\\\"\\\\\\u{1}\\u{301}\xEF\xBF\xBD\"",
       "quote, backslash, control, combining mark and invalid UTF-8"},
  };
  for (const Row& row : rows) EXPECT_EQ(debug_quote(row.in, row.target), row.out) << row.why;
}

}  // namespace
}  // namespace tolvek
