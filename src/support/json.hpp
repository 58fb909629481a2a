#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tolvek {

using nlohmann::ordered_json;

/// A failure to produce or read a JSON document; `message` is the text shown to users.
struct JsonError {
  std::string message;
};

/// The two-space pretty layout of every file and report: one member or element per line,
/// `"key": value`, `[]` and `{}` for empties, no final line break.
std::string write_pretty(const ordered_json& value);

/// The compact layout: no white space at all.
std::string write_compact(const ordered_json& value);

/// Appends `text`, which must be UTF-8, to `out` as a JSON string escaped as `write_compact`
/// escapes it: the quotation mark, the backslash and the control characters (\b \t \n \f \r
/// by name, the others as \u00xx), everything else as it is. For documents written per request,
/// where building a tree of values first cost more than the work the document asks for.
void append_json_string(std::string& out, std::string_view text);

/// A path as a JSON string; fails with "path contains invalid UTF-8 characters" when its
/// bytes are not UTF-8, since a lossy path in a report would name a file that does not exist.
std::expected<std::string, JsonError> json_path_text(const std::filesystem::path& path);

}  // namespace tolvek
