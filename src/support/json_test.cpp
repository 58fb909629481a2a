#include "support/json.hpp"

#include <string>

#include <gtest/gtest.h>

namespace tolvek {
namespace {

// Documents written by hand must read exactly as the same values written through a tree: the
// worker and the tests see one form whichever way the server wrote it.
TEST(AppendJsonString, EscapesAsTheCompactWriterDoes) {
  std::string every_control;
  for (char c = 1; c < 0x20; ++c) every_control.push_back(c);
  const std::string cases[] = {
      "",
      "plain /path/to/app/page.tsx",
      "quote \" and backslash \\ and \\\" together",
      every_control,
      std::string("nul \0 inside", 12),
      "delete \x7f stays",
      "naïve 日本語 😀 stay as they are",
      "\"\\\"",
  };
  for (const std::string& text : cases) {
    std::string written = "[";
    append_json_string(written, text);
    written += "]";
    EXPECT_EQ(written, write_compact(ordered_json::array({text}))) << text;
  }
}

}  // namespace
}  // namespace tolvek
