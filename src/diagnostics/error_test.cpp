/*
 * Checks each TolvekError alternative through the public accessors: text and cause, the debug form
 * with escaped quotes and nested fields, and that the UTF-8 read error is an Io error shown
 * without an os error number.
 */
#include "diagnostics/error.hpp"

#include <gtest/gtest.h>

namespace tolvek {
namespace {

TEST(TolvekError, TextAndCauseOfEachAlternative) {
  // Built by implicit conversion from a Diagnostic; a diagnostic carries no cause.
  const TolvekError diagnostic = Diagnostic::new_("TOL1002", "Invalid dynamic route segment");
  EXPECT_EQ(diagnostic.text(), "TOL1002: Invalid dynamic route segment\n");
  EXPECT_FALSE(diagnostic.cause());
  ASSERT_NE(diagnostic.diagnostic(), nullptr);

  const std::error_code enoent(ENOENT, std::system_category());
  const TolvekError io = enoent;
  // The system description is followed by the numeric code, as io_error_text formats it.
  EXPECT_EQ(io.text(), "No such file or directory (os error 2)");
  EXPECT_EQ(io.cause(), enoent);

  const TolvekError message = TolvekError::message("serializer failed");
  EXPECT_EQ(message.text(), "serializer failed");
  EXPECT_FALSE(message.cause());
}

TEST(TolvekError, DebugFormNamesTheAlternative) {
  EXPECT_EQ(TolvekError::message("a \"b\"").debug(), R"(Message("a \"b\""))");
  EXPECT_EQ(TolvekError(std::error_code(ENOENT, std::system_category())).debug(),
            R"x(Io { message: "No such file or directory (os error 2)", source: Os { code: 2, message: "No such file or directory" } })x");
  EXPECT_EQ(TolvekError(Diagnostic::new_("TOL1001", "T").at_file("app")).debug(),
            R"x(Diagnostic(Diagnostic { code: "TOL1001", title: "T", explanation: "", span: Some(SourceSpan { file: "app", line: None, column: None }), import_chain: [], suggested_fix: None, affected_routes: [] }))x");
}

TEST(TolvekError, InvalidUtf8ReadIsAnIoErrorWithItsOwnText) {
  const TolvekError error = invalid_utf8_error();
  // The error has its own category, so no "(os error 1)" suffix is appended.
  EXPECT_EQ(error.text(), "stream did not contain valid UTF-8");
  ASSERT_NE(error.io(), nullptr);
}

}  // namespace
}  // namespace tolvek
