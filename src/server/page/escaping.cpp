/*
 * Helpers for building page output. One percent-encoder takes a per-byte keep predicate, a JSON
 * rewrite breaks every "</", and HTML escaping produces entities. An ASCII-case-insensitive search
 * drives the helper that places a fragment before a marker.
 */
#include "server/page/escaping.hpp"

#include <algorithm>

#include "support/utf8.hpp"

namespace tolvek {
namespace {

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
      // High nibble then low, so a space (0x20) gives "%20"; each byte of a multi-byte UTF-8
      // character is encoded on its own.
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
  // Searching resumes past both matched characters, so in "<<//" the pair at index 1 matches once
  // and the last "/" is copied as is.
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
  // std::search returns begin for an empty needle, so an empty needle yields index 0, even in an
  // empty haystack.
  if (at == haystack.end() && !needle.empty()) return std::nullopt;
  return static_cast<std::size_t>(at - haystack.begin());
}

std::string insert_before_ascii_case(std::string_view html, std::string_view marker,
                                     std::string_view fragment) {
  // An absent marker gives html.size(), so the second part is empty and the fragment ends up last.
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
    // Bytes are handled one at a time, so entities already in the text get their "&" escaped
    // again.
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

}  // namespace tolvek
