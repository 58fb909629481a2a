#pragma once

#include <memory>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "diagnostics/error.hpp"
#include "support/json.hpp"

namespace tolvek {

/// The error value of every command: a message and at most one underlying cause, which is
/// another CommandError, a TolvekError, an I/O error or a JSON error.
class CommandError {
 public:
  /// A failure described by its message alone ("route /x was not found").
  explicit CommandError(std::string message);
  /// The error's own text becomes the message; its causes become this error's causes.
  CommandError(const TolvekError& error);  // NOLINT: converting, like `?` on a library error
  CommandError(std::error_code io);        // NOLINT
  CommandError(const JsonError& error);    // NOLINT

  /// `error` under a context line: the context becomes the message, `error` the first cause.
  static CommandError context(std::string line, CommandError error);

  const std::string& message() const { return message_; }
  /// The texts of the causes, outermost first.
  std::vector<std::string> causes() const;

 private:
  using Cause = std::variant<std::monostate, std::shared_ptr<const CommandError>, std::error_code>;
  std::string message_;
  Cause cause_;
};

/// The failure block printed on standard error: "Error: {message}", then for errors with causes
/// a blank line, "Caused by:" and the causes (indented by four spaces when there is one,
/// numbered when there are several), ending with one line break.
std::string render_failure(const CommandError& error);

}  // namespace tolvek
