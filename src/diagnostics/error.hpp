#pragma once

#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include "diagnostics/diagnostic.hpp"

namespace tolvek {

/// The library error type. Diagnostics travel boxed so that the error value itself stays small.
class TolvekError {
 public:
  struct Io {
    std::string message;     // the I/O error's own text, computed at conversion time
    std::error_code source;  // the operating-system error
  };
  struct Message {
    std::string text;
  };
  using DiagnosticBox = std::shared_ptr<const Diagnostic>;

  TolvekError(Diagnostic diagnostic);  // NOLINT: converting, as errors are raised from diagnostics
  TolvekError(std::error_code io);     // NOLINT
  static TolvekError message(std::string text);
  /// An `Io` error whose text is `message` ("Failed to read .env") rather than the operating
  /// system's description, which stays reachable as the cause.
  static TolvekError io_error(std::string message, std::error_code source);

  /// The held diagnostic, or null for the other alternatives.
  const Diagnostic* diagnostic() const;
  const Io* io() const;
  const Message* message_alternative() const;

  /// Diagnostic: its text form; Io: the message only; Message: the text.
  std::string text() const;
  /// The underlying cause: the operating-system error for Io, nothing otherwise.
  std::optional<std::error_code> cause() const;
  /// The developer-facing form: `Diagnostic(...)`, `Io { message: "...", source: ... }`, `Message("...")`.
  std::string debug() const;

 private:
  explicit TolvekError(Message message) : value_(std::move(message)) {}
  explicit TolvekError(Io io) : value_(std::move(io)) {}
  std::variant<DiagnosticBox, Io, Message> value_;
};

/// The text form of an I/O error as every I/O failure is shown: the operating system's
/// description with its number ("No such file or directory (os error 2)"), or for errors of
/// our own category just their description.
std::string io_error_text(std::error_code code);

/// The I/O error for reading a file whose bytes are not UTF-8 as text.
std::error_code invalid_utf8_error();

}  // namespace tolvek
