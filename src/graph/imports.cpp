/*
 * Splits source text into lines and takes at most one quoted specifier from each trimmed line,
 * preferring the text after " from " over a leading "import ", with quoted_value doing every
 * extraction.
 */
#include "graph/imports.hpp"

#include "support/utf8.hpp"

namespace tolvek {
namespace {

// The specifier of one trimmed line, if it has one.
std::optional<std::string_view> line_specifier(std::string_view line) {
  // Spaces on both sides keep "fromx" and a trimmed line that starts with "from" out.
  constexpr std::string_view kFrom = " from ";
  if (const auto from = line.find(kFrom); from != std::string_view::npos) {
    return quoted_value(line.substr(from + kFrom.size()));
  }
  if (line.starts_with("import ")) {
    while (line.starts_with("import")) line.remove_prefix(6);
    return quoted_value(trim_white_space(line));
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> quoted_value(std::string_view text) {
  const auto open = text.find_first_of("'\"");
  if (open == std::string_view::npos) return std::nullopt;
  const auto close = text.find(text[open], open + 1);
  if (close == std::string_view::npos) return std::nullopt;
  return text.substr(open + 1, close - open - 1);
}

std::vector<std::string> import_specifiers(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    // Without a newline the rest is the last line and the loop ends; a final newline adds no empty
    // line.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (auto specifier = line_specifier(trim_white_space(line))) out.emplace_back(*specifier);
  }
  return out;
}

}  // namespace tolvek
