#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tolvek {

/// A place in one of the project's files: the file's resolved path and 1-based line and column.
struct SourceLocation {
  std::filesystem::path file;
  std::uint32_t line = 1;
  std::uint32_t column = 1;

  friend bool operator==(const SourceLocation&, const SourceLocation&) = default;
};

/// The resolved path of `file` (relative to `root` when relative) when it is a regular file whose
/// real path lies inside the real path of `root`, symbolic links followed; nothing otherwise
/// (missing, a directory, outside the project).
std::optional<std::filesystem::path> project_file(const std::filesystem::path& root, std::string_view file);

/// The first "file:line:column" in `error_text` (a stack frame, with or without parentheses or
/// "file://", or esbuild's "file:line:column: ERROR:", whose column counts from 0) that names
/// a file of the project (`project_file`) outside node_modules; nothing when none does.
std::optional<SourceLocation> find_source_location(std::string_view error_text, const std::filesystem::path& root);

/// Up to `context` lines before and after the location's line, each as "  12 | text" with the
/// width of the largest number, the location's line marked ">" and followed by a caret line
/// under its column. Nothing when the file cannot be read or has no such line. Invalid UTF-8
/// is replaced.
std::optional<std::string> source_frame(const SourceLocation& location, unsigned context = 3);

}  // namespace tolvek
