/*
 * Builds CommandError values from messages, library errors, I/O codes and JSON errors, and chains
 * them under context lines. causes() then walks that chain outermost first, and render_failure
 * lays the message and causes out as the text printed on failure.
 */
#include "cli/command_error.hpp"

#include <fmt/format.h>

namespace tolvek {

CommandError::CommandError(std::string message) : message_(std::move(message)) {}

// The library error's cause, when it has one, becomes this error's single cause.
CommandError::CommandError(const TolvekError& error) : message_(error.text()) {
  if (auto io = error.cause()) cause_ = *io;
}

CommandError::CommandError(std::error_code io) : message_(io_error_text(io)) {}

CommandError::CommandError(const JsonError& error) : message_(error.message) {}

// The wrapped error keeps its own cause chain, which now hangs one level deeper under the context
// line.
CommandError CommandError::context(std::string line, CommandError error) {
  CommandError outer(std::move(line));
  outer.cause_ = std::make_shared<const CommandError>(std::move(error));
  return outer;
}

std::vector<std::string> CommandError::causes() const {
  std::vector<std::string> out;
  // Every cause is listed, even one whose text repeats the one before it: an `Io` error converted
  // as it is shows its message and then its operating-system error, which read the same.
  const CommandError* current = this;
  // Only CommandError causes lead further down the chain. An error_code cause adds its text and
  // ends the walk, because next stays null.
  while (current != nullptr) {
    const CommandError* next = nullptr;
    if (const auto* inner = std::get_if<std::shared_ptr<const CommandError>>(&current->cause_)) {
      out.push_back((*inner)->message_);
      next = inner->get();
    } else if (const auto* io = std::get_if<std::error_code>(&current->cause_)) {
      out.push_back(io_error_text(*io));
    }
    current = next;
  }
  return out;
}

std::string render_failure(const CommandError& error) {
  std::string out = "Error: " + error.message() + "\n";
  const std::vector<std::string> causes = error.causes();
  if (causes.empty()) return out;
  out += "\nCaused by:\n";
  for (std::size_t i = 0; i < causes.size(); ++i) {
    // "{:>5}: " turns index 0 into "    0: ", which is seven characters wide. Continuation lines
    // therefore indent by seven when causes are numbered, and by four when there is a single
    // cause.
    const bool numbered = causes.size() > 1;
    const std::string first = numbered ? fmt::format("{:>5}: ", i) : std::string(4, ' ');
    const std::string rest(numbered ? 7 : 4, ' ');
    std::string_view text = causes[i];
    out += first;
    // Each embedded line break continues the cause on an indented line. A trailing break leaves
    // just the indent, for example "    \n".
    for (std::size_t pos; (pos = text.find('\n')) != std::string_view::npos;) {
      out.append(text.substr(0, pos));
      out += "\n" + rest;
      text.remove_prefix(pos + 1);
    }
    out.append(text);
    out += "\n";
  }
  return out;
}

}  // namespace tolvek
