/*
 * Writes JSON: nlohmann dumps whole trees in two layouts, and a hand-written escaper appends
 * strings, copying each unescaped run in one append. A path is accepted as JSON text only when its
 * native bytes are valid UTF-8.
 */
#include "support/json.hpp"

#include "support/utf8.hpp"

namespace tolvek {

std::string write_pretty(const ordered_json& value) { return value.dump(2); }

std::string write_compact(const ordered_json& value) { return value.dump(); }

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // Escaped characters end the run; everything between them is appended at once instead of byte by
  // byte.
  std::size_t plain = 0;  // start of the run of characters copied as they are
  for (std::size_t at = 0; at < text.size(); ++at) {
    const auto c = static_cast<unsigned char>(text[at]);
    // Every byte from 0x80 up stays in the run, so multi-byte UTF-8 characters pass through
    // unchanged.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Flushes the plain run before the byte that needs escaping; the run then restarts just after
    // it.
    out.append(text.substr(plain, at - plain));
    plain = at + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\f': out.append("\\f"); break;
      case '\r': out.append("\\r"); break;
      default:
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  // The run left after the last escape, or the whole text when nothing needed escaping.
  out.append(text.substr(plain));
  out.push_back('"');
}

std::expected<std::string, JsonError> json_path_text(const std::filesystem::path& path) {
  // The native bytes are checked and then returned unconverted, so the JSON text names the file
  // exactly.
  if (!is_valid_utf8(path.native())) {
    return std::unexpected(JsonError{"path contains invalid UTF-8 characters"});
  }
  return path.native();
}

}  // namespace tolvek
