/*
 * Tests debug_quote. The first table covers where the Debug and JavaScript targets differ, a NUL
 * before a digit, and one mixed row that both share. The second table runs the JavaScript target
 * over each escaping class: named escapes, controls, separators, format, private-use, unassigned
 * and combining characters. It also shows printable text copied, invalid bytes replaced and empty
 * input quoted.
 */
#include "support/debug_quote.hpp"

#include <gtest/gtest.h>

namespace tolvek {
namespace {

// The whole escaping table is exercised through `js_string_literal`; these rows are where the
// two targets part ways, and the common rule that both share.
TEST(DebugQuote, DebugFormKeepsTheShortNulEscapeEverywhere) {
  struct Row { std::string_view in; QuoteFor target; std::string_view out; const char* why; };
  // "\0" "1" is split so the NUL and the digit stay two bytes instead of one octal escape. The
  // explicit length 2 keeps the NUL, which a plain C string would stop at.
  const Row rows[] = {
      {std::string_view("\0" "1", 2), QuoteFor::Debug, R"("\01")", "debug forms are not parsed back"},
      {std::string_view("\0" "1", 2), QuoteFor::JavaScript, R"("\u{0}1")", "an octal escape in strict code"},
      {std::string_view("\0x", 2), QuoteFor::JavaScript, R"("\0x")", "no digit follows"},
      {"a\"\\\x01\xCC\x81\xFF", QuoteFor::Debug, "\"a\\\"\\\\\\u{1}\\u{301}\xEF\xBF\xBD\"",
       "quote, backslash, control, combining mark and invalid UTF-8"},
  };
  // The row's reason is printed with a failure, naming the row that broke.
  for (const Row& row : rows) EXPECT_EQ(debug_quote(row.in, row.target), row.out) << row.why;
}

TEST(DebugQuote, JavaScriptLiteralsEscapeLikeDebugStrings) {
  struct Row { std::string_view in, out; const char* why; };
  // Expected outputs are mostly raw strings, so each backslash shown is one output byte. Rows with
  // non-ASCII output spell its bytes as \x escapes; EF BF BD is U+FFFD.
  const Row rows[] = {
      {"Boom\n", R"("Boom\n")", "line feed"},
      {"say \"hi\" \\ it's", R"("say \"hi\" \\ it's")", "quote and backslash; the single quote stays"},
      {"\r\t", R"("\r\t")", "carriage return and tab"},
      {std::string_view("a\0b", 3), R"("a\0b")", "NUL"},
      {std::string_view("\0" "1", 2), R"("\u{0}1")", "NUL before a digit would be an octal escape"},
      {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")", "other controls"},
      {"\xC2\x85\xC2\xA0", R"("\u{85}\u{a0}")", "C1 control, no-break space"},
      {"a\xE2\x80\xA8" "b", R"("a\u{2028}b")", "line separator"},
      {"\xE2\x80\x8B\xEF\xBB\xBF", R"("\u{200b}\u{feff}")", "format characters"},
      {"e\xCC\x81", R"("e\u{301}")", "combining acute accent extends the grapheme"},
      {"\xF3\xA0\x80\x81", R"("\u{e0001}")", "tag character"},
      {"\xEE\x80\x80", R"("\u{e000}")", "private use"},
      {"\xCD\xB8", R"("\u{378}")", "unassigned"},
      {"\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80", "\"\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80\"",
       "printable letters, a plain space and emoji are copied"},
      {"\xFF", "\"\xEF\xBF\xBD\"", "invalid UTF-8 becomes the replacement character"},
      {"", R"("")", "empty"},
  };
  for (const Row& row : rows) EXPECT_EQ(debug_quote(row.in, QuoteFor::JavaScript), row.out) << row.why;
}

}  // namespace
}  // namespace tolvek
