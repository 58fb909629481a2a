#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tolvek {

/// `text` with every "</" written as "<\/", so a JSON document placed in a script element
/// cannot close it early; the JSON keeps its meaning ("\/" is an escaped solidus).
std::string safe_json_for_script(std::string_view text);

/// Percent-encodes every byte except ASCII letters, digits and "-", ".", "/", "_", "~"
/// ("%" and two upper-case hex digits), so a route path keeps its slashes inside a query.
std::string url_encode_component(std::string_view text);

/// Byte index of the first occurrence of `needle` in `haystack`, folding only the ASCII capitals
/// A to Z; other bytes, non-ASCII ones included, must match exactly. Nothing when absent.
std::optional<std::size_t> find_ascii_case(std::string_view haystack, std::string_view needle);

/// `html` with `fragment` inserted right before the first `marker` (found with
/// `find_ascii_case`), or appended at the end when the marker is absent.
std::string insert_before_ascii_case(std::string_view html, std::string_view marker,
                                     std::string_view fragment);

/// Replaces "&", "<", ">" and the double quote with their entities (ampersand first, so the
/// entities produced are not escaped again). The single quote is kept.
std::string escape_html(std::string_view text);

}  // namespace tolvek
