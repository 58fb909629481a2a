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

TEST(Utf8, LengthCountsScalarValues) {
  EXPECT_EQ(utf8_length(""), 0u);
  EXPECT_EQ(utf8_length("/caf\xC3\xA9"), 5u);
  EXPECT_EQ(utf8_length("\xF0\x9F\x98\x80!"), 2u);
}

}  // namespace
}  // namespace tolvek
