#include "cli/command_error.hpp"

#include <fmt/format.h>

namespace tolvek {

CommandError::CommandError(std::string message) : message_(std::move(message)) {}

CommandError::CommandError(const TolvekError& error) : message_(error.text()) {
  if (auto io = error.cause()) cause_ = *io;
}

CommandError::CommandError(std::error_code io) : message_(io_error_text(io)) {}

CommandError::CommandError(const JsonError& error) : message_(error.message) {}

CommandError CommandError::context(std::string line, CommandError error) {
  CommandError outer(std::move(line));
  outer.cause_ = std::make_shared<const CommandError>(std::move(error));
  return outer;
}

std::vector<std::string> CommandError::causes() const {
  std::vector<std::string> out;
  // An I/O error converted as it is carries its own text twice, as message and as cause; saying
  // the same thing twice in a row tells the reader nothing, so a repeat is left out.
  const auto add = [&out](std::string text) {
    if (out.empty() || out.back() != text) out.push_back(std::move(text));
  };
  const CommandError* current = this;
  while (current != nullptr) {
    const CommandError* next = nullptr;
    if (const auto* inner = std::get_if<std::shared_ptr<const CommandError>>(&current->cause_)) {
      add((*inner)->message_);
      next = inner->get();
    } else if (const auto* io = std::get_if<std::error_code>(&current->cause_)) {
      add(io_error_text(*io));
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
    const bool numbered = causes.size() > 1;
    const std::string first = numbered ? fmt::format("{:>5}: ", i) : std::string(4, ' ');
    const std::string rest(numbered ? 7 : 4, ' ');
    std::string_view text = causes[i];
    out += first;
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
