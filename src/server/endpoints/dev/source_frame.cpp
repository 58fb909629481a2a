/*
 * Finds and shows places in the project's source files for the development error tools.
 * project_file resolves a name against the canonical project root and accepts only regular files
 * whose canonical path stays under that root. find_source_location scans error text for
 * "path:line:column" candidates and returns the first one that project_file accepts outside
 * node_modules. source_frame reads that file again and renders numbered lines around the place,
 * with a caret line. No state is kept between calls; each call asks the file system anew.
 */
#include "server/endpoints/dev/source_frame.hpp"

#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "support/files.hpp"
#include "support/utf8.hpp"

namespace tolvek {
namespace {

namespace fs = std::filesystem;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The number of `digits`, when it fits and is not zero.
std::optional<std::uint32_t> positive_number(std::string_view digits) {
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Overflow, such as "4294967296" for a 32-bit value, and any trailing non-digit give nothing,
  // and so does an empty view. Zero passes here, so callers check it themselves.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// Where the path before `colon` starts: after the last space, tab, line break, "(" or quote.
std::size_t path_start(std::string_view text, std::size_t colon) {
  std::size_t start = colon;
  while (start > 0) {
    const char c = text[start - 1];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '(' || c == '"' || c == '\'') break;
    --start;
  }
  return start;
}

bool inside_node_modules(const fs::path& file) {
  for (const fs::path& part : file) {
    // Whole path components are compared, so a name such as "my_node_modules" does not count.
    if (part == "node_modules") return true;
  }
  return false;
}

}  // namespace

std::optional<fs::path> project_file(const fs::path& root, std::string_view file) {
  // An empty name would resolve to the root itself, and a name with NUL cannot be passed to the
  // file system as given, so both are refused before any lookup.
  if (file.empty() || file.find('\0') != std::string_view::npos) return std::nullopt;
  std::error_code ec;
  // An empty root means the current directory.
  const fs::path real_root = fs::canonical(root.empty() ? fs::path(".") : root, ec);
  if (ec) return std::nullopt;
  const fs::path given(file);
  // canonical follows every link and removes "..", and it fails for a missing file. That is why a
  // missing file, a dangling link or a link that leads outside all end here or at the check below.
  fs::path real = fs::canonical(given.is_absolute() ? given : real_root / given, ec);
  if (ec || !fs::is_regular_file(real, ec)) return std::nullopt;
  const auto relative = real.lexically_relative(real_root);
  // Example: with root /p and real /q/secret, the relative path is "../q/secret". Its first
  // component is "..", so the file is outside the project.
  if (relative.empty() || *relative.begin() == "..") return std::nullopt;
  return real;
}

std::optional<SourceLocation> find_source_location(std::string_view text, const fs::path& root) {
  // Each ":digits:digits" is a candidate; the path is the text before it back to a separator.
  for (std::size_t colon = text.find(':'); colon != std::string_view::npos; colon = text.find(':', colon + 1)) {
    std::size_t at = colon + 1;
    while (at < text.size() && is_digit(text[at])) ++at;
    // A candidate needs at least one digit after the colon followed directly by another ':'. In
    // "at 12:30:15 the page failed", the colon after "12" passes here, but the path "12" then
    // fails project_file. The colon after "30" fails because "15" is followed by a space.
    if (at == colon + 1 || at >= text.size() || text[at] != ':') continue;
    const std::size_t column_start = at + 1;
    std::size_t end = column_start;
    while (end < text.size() && is_digit(text[end])) ++end;
    if (end == column_start) continue;
    const std::size_t start = path_start(text, colon);
    std::string_view path = text.substr(start, colon - start);
    if (path.starts_with("file://")) path.remove_prefix(7);
    const auto line = positive_number(text.substr(colon + 1, at - colon - 1));
    auto column = positive_number(text.substr(column_start, end - column_start));
    if (!line || *line == 0 || !column) continue;
    // esbuild writes "file:line:column: ERROR:" with columns counted from 0.
    if (text.substr(end).starts_with(": ERROR") || text.substr(end).starts_with(": WARNING")) ++*column;
    if (*column == 0) continue;
    const auto file = project_file(root, path);
    std::error_code ec;
    const fs::path real_root = fs::canonical(root.empty() ? fs::path(".") : root, ec);
    // Only the part of the path under the root is searched for node_modules, so a project whose
    // own root path contains that name still matches.
    if (!file || ec || inside_node_modules(file->lexically_relative(real_root))) continue;
    return SourceLocation{*file, *line, *column};
  }
  return std::nullopt;
}

std::optional<std::string> source_frame(const SourceLocation& location, unsigned context) {
  const auto bytes = read_file(location.file);
  if (!bytes) return std::nullopt;
  const std::string text = lossy_utf8(*bytes);
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  // For "one\ntwo\n" the split gives "one", "two" and "". The final empty entry is dropped,
  // leaving two lines.
  if (!text.empty() && text.back() == '\n') lines.pop_back();  // no line after the final break
  if (location.line == 0 || location.line > lines.size()) return std::nullopt;
  const std::size_t first = location.line > context ? location.line - context : 1;
  // The line is widened to size_t before context is added, so the sum cannot wrap as a 32-bit
  // value would.
  const std::size_t last = std::min<std::size_t>(lines.size(), std::size_t(location.line) + context);
  const std::size_t width = fmt::formatted_size("{}", last);
  std::string frame;
  for (std::size_t number = first; number <= last; ++number) {
    const std::string_view line = lines[number - 1];
    const bool marked = number == location.line;
    frame += fmt::format("{} {:>{}} | {}\n", marked ? '>' : ' ', number, width, line);
    if (!marked) continue;
    // The caret keeps the line's tabs, so it stands under the column whatever the tab width.
    // Columns count characters, so the bytes that continue a UTF-8 character add nothing.
    std::string pad;
    std::uint32_t characters = 0;
    // The loop stops after column − 1 characters. For "\tconst é = boom;" at column 12 it counts
    // 11 characters, so the pad is a tab and 10 spaces. A column past the line's end leaves the
    // caret just after the line's last character.
    for (std::size_t i = 0; i < line.size() && characters + 1 < location.column; ++i) {
      if ((static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) continue;
      pad += line[i] == '\t' ? '\t' : ' ';
      ++characters;
    }
    // The two leading spaces stand where the "> " or "  " marker sits, and an empty field fills
    // the number column, so the bar lines up with the lines above.
    frame += fmt::format("  {:>{}} | {}^\n", "", width, pad);
  }
  return frame;
}

}  // namespace tolvek
