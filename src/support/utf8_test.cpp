#include "support/utf8.hpp"

#include <gtest/gtest.h>

namespace tolvek {
namespace {

TEST(Utf8, LossyReplacesEachMaximalInvalidSubpartOnce) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a" + r + "b"},
      {"\xE2\x82", r},                  // truncated three-byte sequence: one replacement
      {"\xE2\x82x", r + "x"},
      {"\xC0\xAF", r + r},              // overlong encodings are two invalid bytes
      {"\xED\xA0\x80", r + r + r},      // surrogates are not scalar values
      {"\xF4\x90\x80\x80", r + r + r + r},  // past U+10FFFF
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lossy_utf8(c.input), c.expected) << c.input;
    EXPECT_EQ(is_valid_utf8(c.input), c.input == c.expected) << c.input;
  }
}

TEST(Utf8, FirstFaultTellsWhereHowLongAndWhetherTheTextEndedInside) {
  struct Case {
    std::string input;
    std::size_t index, length;
    bool incomplete;
  };
  const Case cases[] = {
      {"a\xC3\xA9\xFF", 3, 1, false},  // a byte that never starts a sequence
      {"a\xC2", 1, 1, true},
      {"a\xE2\x82", 1, 2, true},
      {"\xE2\x82x", 0, 2, false},      // a sequence cut short by a byte that cannot continue it
      {"\xE0\x80\x80", 0, 1, false},  // overlong: the second byte is already out of range
      {"\x80", 0, 1, false},            // a lone continuation byte at the end is not incomplete
  };
  for (const Case& c : cases) {
    const auto fault = first_utf8_fault(c.input);
    ASSERT_TRUE(fault) << c.input;
    EXPECT_EQ(fault->index, c.index) << c.input;
    EXPECT_EQ(fault->length, c.length) << c.input;
    EXPECT_EQ(fault->incomplete, c.incomplete) << c.input;
  }
  EXPECT_FALSE(first_utf8_fault("caf\xC3\xA9\xF0\x9F\x98\x80"));
}

TEST(Utf8, TrimWhiteSpaceRemovesAsciiAndWideSpacesAtBothEndsOnly) {
  struct Case {
    std::string_view input, expected;
  };
  const Case cases[] = {
      {" \t\r\n x y \v\f", "x y"},
      {"\u00A0\u3000import\u2028", "import"},
      {"\u200Bx", "\u200Bx"},  // a zero-width space is not white space
      {"\u0085", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(trim_white_space(c.input), c.expected) << c.input;
}

TEST(Utf8, LengthCountsScalarValues) {
  EXPECT_EQ(utf8_length(""), 0u);
  EXPECT_EQ(utf8_length("/caf\xC3\xA9"), 5u);
  EXPECT_EQ(utf8_length("\xF0\x9F\x98\x80!"), 2u);
}

}  // namespace
}  // namespace tolvek
