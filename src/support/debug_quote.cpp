#include "support/debug_quote.hpp"

#include <cstdint>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "support/utf8.hpp"

namespace tolvek {
namespace {

// Characters a debug-quoted string cannot show as they are: controls, format characters,
// surrogates, private use, unassigned code points and separators other than the plain space.
bool is_unprintable(UChar32 c) {
  // The plain space is a space separator too, but stays visible; every other space separator, such
  // as U+00A0, is escaped.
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

}  // namespace

std::string debug_quote(std::string_view text, QuoteFor target) {
  // lossy_utf8 rejects overlongs and surrogates, so U8_NEXT below always decodes a real code
  // point.
  const std::string valid = lossy_utf8(text);
  std::string out = "\"";
  out.reserve(valid.size() + 2);
  const auto* bytes = reinterpret_cast<const uint8_t*>(valid.data());
  const auto length = static_cast<int32_t>(valid.size());
  for (int32_t i = 0; i < length;) {
    const int32_t start = i;
    UChar32 c;
    // U8_NEXT moves i past the whole sequence, and start keeps its first byte, so a kept character
    // is copied as its original bytes.
    U8_NEXT(bytes, i, length, c);
    switch (c) {
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': {
        const bool digit_next = i < length && bytes[i] >= '0' && bytes[i] <= '9';
        out += target == QuoteFor::JavaScript && digit_next ? "\\u{0}" : "\\0";
        continue;
      }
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
