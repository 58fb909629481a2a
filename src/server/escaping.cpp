#include "server/escaping.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "support/utf8.hpp"

namespace tolvek {
namespace {

// Characters a debug-quoted string cannot show as they are: controls, format characters,
// surrogates, private use, unassigned code points and separators other than the plain space.
bool is_unprintable(UChar32 c) {
  if (c == ' ') return false;
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return true;
    default:
      return false;
  }
}

// `text` with every byte for which `keep` is false written as "%" and two upper-case hex digits.
std::string percent_encode(std::string_view text, bool (*keep)(unsigned char byte)) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (keep(byte)) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0f];
    }
  }
  return out;
}

}  // namespace

std::string safe_json_for_script(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (std::size_t at = text.find("</"); at != std::string_view::npos; at = text.find("</", from)) {
    out.append(text.substr(from, at - from));
    out.append("<\\/");
    from = at + 2;
  }
  out.append(text.substr(from));
  return out;
}


std::string url_encode_component(std::string_view text) {
  return percent_encode(text, [](unsigned char byte) {
    return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
           byte == '-' || byte == '.' || byte == '/' || byte == '_' || byte == '~';
  });
}

std::optional<std::size_t> find_ascii_case(std::string_view haystack, std::string_view needle) {
  // Compared in place: a page's whole document is searched several times per request.
  const auto at = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(),
                              [](char a, char b) { return fold_ascii(a) == fold_ascii(b); });
  if (at == haystack.end() && !needle.empty()) return std::nullopt;
  return static_cast<std::size_t>(at - haystack.begin());
}

std::string insert_before_ascii_case(std::string_view html, std::string_view marker,
                                     std::string_view fragment) {
  const std::size_t at = find_ascii_case(html, marker).value_or(html.size());
  std::string out;
  out.reserve(html.size() + fragment.size());
  out.append(html.substr(0, at));
  out.append(fragment);
  out.append(html.substr(at));
  return out;
}

std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string js_string_literal(std::string_view text) {
  const std::string valid = lossy_utf8(text);
  std::string out = "\"";
  out.reserve(valid.size() + 2);
  const auto* bytes = reinterpret_cast<const uint8_t*>(valid.data());
  const auto length = static_cast<int32_t>(valid.size());
  for (int32_t i = 0; i < length;) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    switch (c) {
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0':
        // "\0" before a digit would read as a legacy octal escape, which strict code (module
        // scripts) rejects; there the NUL is written in the long form.
        out += i < length && bytes[i] >= '0' && bytes[i] <= '9' ? "\\u{0}" : "\\0";
        continue;
      default: break;
    }
    if (is_unprintable(c) || u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    } else {
      out.append(valid, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
    }
  }
  out += '"';
  return out;
}

}  // namespace tolvek
