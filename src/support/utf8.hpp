#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tolvek {

/// True when `bytes` is well-formed UTF-8 (no overlongs, surrogates or code points past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

/// The first ill-formed sequence of some bytes, as a decoder meets it.
struct Utf8Fault {
  std::size_t index;   // where the sequence starts
  std::size_t length;  // its maximal invalid subpart: the bytes one U+FFFD replaces
  bool incomplete;     // the text ended inside a sequence that was well-formed so far
};

/// The first ill-formed sequence of `bytes`, or nothing when `bytes` is well-formed UTF-8.
std::optional<Utf8Fault> first_utf8_fault(std::string_view bytes);

/// Returns `bytes` with every ill-formed sequence replaced by U+FFFD, one replacement per
/// maximal invalid subpart (the same rule browsers and most runtimes use).
std::string lossy_utf8(std::string_view bytes);

/// The path's native bytes as text, with invalid UTF-8 replaced (for display and route texts).
std::string lossy_path(const std::filesystem::path& path);

/// `text` without the Unicode White_Space characters (ASCII and wider) at either end.
std::string_view trim_white_space(std::string_view text);

/// Number of Unicode scalar values in well-formed UTF-8 `text` (what column padding counts).
std::size_t utf8_length(std::string_view text);

/// `c` with A-Z folded to a-z; every other byte unchanged (HTTP names and HTML tags are ASCII).
constexpr char fold_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

/// `text` with A-Z folded to a-z.
std::string lower_ascii(std::string_view text);

}  // namespace tolvek
