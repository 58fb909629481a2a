/*
 * Tests render_failure's layouts for no cause, one cause, several causes and causes spanning
 * several lines. Also tests that CommandError's conversions keep the source error's text and
 * causes.
 */
#include "cli/command_error.hpp"

#include <gtest/gtest.h>

namespace tolvek {
namespace {

TEST(RenderFailure, CauseLayouts) {
  struct Case {
    const char* why;
    CommandError error;
    std::string expected;
  };
  // A system-category ENOENT, whose text reads "No such file or directory (os error 2)" in the
  // expected output.
  const std::error_code enoent(ENOENT, std::system_category());
  // The io_error case has two causes, the message and then the operating-system error, so its
  // causes are numbered instead of indented by four.
  const Case cases[] = {
      {"no cause", CommandError("route /x was not found"), "Error: route /x was not found\n"},
      {"one cause indented by four",
       CommandError::context("analyze failed",
                             CommandError("analysis found 2 diagnostic(s); fix them before building")),
       "Error: analyze failed\n\nCaused by:\n    analysis found 2 diagnostic(s); fix them before building\n"},
      {"an Io error shows its message then the operating-system error, numbered",
       CommandError::context("build failed", CommandError(TolvekError::io_error("Failed to read .env", enoent))),
       "Error: build failed\n\nCaused by:\n"
       "    0: Failed to read .env\n"
       "    1: No such file or directory (os error 2)\n"},
      // Regression: repeated causes were once folded into one, hiding that the error was `Io`.
      {"an Io error converted as it is lists its message and its cause, though they read the same",
       CommandError::context("build failed", CommandError(TolvekError(enoent))),
       "Error: build failed\n\nCaused by:\n"
       "    0: No such file or directory (os error 2)\n"
       "    1: No such file or directory (os error 2)\n"},
      {"multi-line cause: each further line indented, final break leaves the indent",
       CommandError::context("route discovery failed",
                             CommandError(TolvekError(Diagnostic::new_("TOL1002", "Invalid").suggest("Fix."))) ),
       "Error: route discovery failed\n\nCaused by:\n"
       "    TOL1002: Invalid\n    \n    Fix:\n      Fix.\n    \n"},
      {"numbered multi-line causes indent further lines by seven",
       CommandError::context("outer", CommandError::context("middle\nsecond", CommandError("inner"))),
       "Error: outer\n\nCaused by:\n    0: middle\n       second\n    1: inner\n"},
  };
  // why is printed beside any failing case so the failing layout can be identified.
  for (const Case& c : cases) EXPECT_EQ(render_failure(c.error), c.expected) << c.why;
}

// JSON errors and message-only errors convert with no causes, while an error_code converts to its
// operating-system text with the error number.
TEST(CommandError, ConversionsKeepTheTextAndCauses) {
  const CommandError json = JsonError{"path contains invalid UTF-8 characters"};
  EXPECT_EQ(json.message(), "path contains invalid UTF-8 characters");
  EXPECT_TRUE(json.causes().empty());
  const CommandError io = std::error_code(EACCES, std::system_category());
  EXPECT_EQ(io.message(), "Permission denied (os error 13)");
  const CommandError message = TolvekError::message("bad");
  EXPECT_EQ(message.message(), "bad");
  EXPECT_TRUE(message.causes().empty());
}

}  // namespace
}  // namespace tolvek
