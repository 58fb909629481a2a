#pragma once

#include <string>
#include <string_view>

namespace tolvek {

/// Where a quoted text goes: a developer-facing debug form, or JavaScript source.
enum class QuoteFor { Debug, JavaScript };

/// `text` between double quotes, written the way debug forms show strings: backslash, double
/// quote, line feed, carriage return, tab and NUL as two-character escapes; other control and
/// non-printable characters and combining marks (Grapheme_Extend) as \u{hex} in lower case;
/// everything else unchanged. Bytes that are not UTF-8 are first replaced with U+FFFD. For
/// JavaScript a NUL before a digit is written \u{0}, since "\0" followed by a digit would read
/// as a legacy octal escape, which strict code rejects.
std::string debug_quote(std::string_view text, QuoteFor target = QuoteFor::Debug);

}  // namespace tolvek
