#pragma once

#include <cstdio>
#include <expected>
#include <filesystem>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "cli/command_error.hpp"

namespace tolvek {

/// What a command printed on each stream, and its failure block as the program would print it
/// (empty on success).
struct CommandOutput {
  std::string out;
  std::string err;
  std::string failure;

  friend bool operator==(const CommandOutput&, const CommandOutput&) = default;
  friend void PrintTo(const CommandOutput& o, std::ostream* os) {
    *os << "\n--- stdout\n" << o.out << "--- stderr\n" << o.err << "--- failure\n" << o.failure;
  }
};

/// Runs `command` with standard output and standard error captured.
template <typename Command>
CommandOutput capture_command(Command&& command) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const std::expected<void, CommandError> result = std::forward<Command>(command)();
  std::fflush(stdout);
  CommandOutput output;
  output.out = testing::internal::GetCapturedStdout();
  output.err = testing::internal::GetCapturedStderr();
  if (!result) output.failure = render_failure(result.error());
  return output;
}

/// `text` with every "{root}" replaced by `root`, for expected outputs that name a test directory.
inline std::string with_root(std::string text, const std::filesystem::path& root) {
  for (std::size_t at; (at = text.find("{root}")) != std::string::npos;) text.replace(at, 6, root.native());
  return text;
}

}  // namespace tolvek
