#include "graph/imports.hpp"

#include <algorithm>
#include <cstdint>

#include "graph/module_cache.hpp"

namespace tolvek {
namespace {

// Unicode White_Space, the characters that trimming a line removes.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// The code point encoded by the well-formed UTF-8 sequence `bytes`; anything else decodes to a
// value that is not white space.
char32_t decode(std::string_view bytes) {
  const auto b0 = static_cast<std::uint8_t>(bytes[0]);
  if (b0 < 0x80) return b0;
  const std::size_t n = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (n == 0 || bytes.size() != n) return 0xFFFD;
  char32_t c = b0 & (0x7F >> n);
  for (std::size_t i = 1; i < n; ++i) c = (c << 6) | (static_cast<std::uint8_t>(bytes[i]) & 0x3F);
  return c;
}

std::size_t sequence_length(std::uint8_t lead) {
  return lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
}

std::string_view trim(std::string_view s) {
  while (!s.empty()) {
    const std::size_t n = std::min(sequence_length(static_cast<std::uint8_t>(s.front())), s.size());
    if (!is_white_space(decode(s.substr(0, n)))) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<std::uint8_t>(s[start]) & 0xC0) == 0x80) --start;
    if (!is_white_space(decode(s.substr(start)))) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

// The specifier of one trimmed line, if it has one.
std::optional<std::string_view> line_specifier(std::string_view line) {
  constexpr std::string_view kFrom = " from ";
  if (const auto from = line.find(kFrom); from != std::string_view::npos) {
    return quoted_value(line.substr(from + kFrom.size()));
  }
  if (line.starts_with("import ")) {
    while (line.starts_with("import")) line.remove_prefix(6);
    return quoted_value(trim(line));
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
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (auto specifier = line_specifier(trim(line))) out.emplace_back(*specifier);
  }
  return out;
}

ModuleGraph collect_relative_graph(const std::filesystem::path& start) {
  ModuleCache cache;
  return cache.graph(start.native());
}

}  // namespace tolvek
