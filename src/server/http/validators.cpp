/*
 * Implements the validators behind conditional and partial answers: entity tags built from file
 * stamps, dates written and read in the three HTTP date forms, If-None-Match and If-Modified-Since
 * checks, and Range with If-Range. A small reader walks a date field by field, turning any
 * mismatch into a sticky failure that the final check sees, and the fields read go through timegm.
 * Entity tags are compared by their quoted opaque part, and byte positions too large for 64 bits
 * saturate instead of failing.
 */
#include "server/http/validators.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <ctime>
#include <limits>

#include <fmt/format.h>

namespace tolvek {
namespace {

// Indexed by tm_wday and tm_mon in http_date, so the order must stay Sunday-first and
// January-first; name() returns the index it matched.
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool is_ows(char c) { return c == ' ' || c == '\t'; }

// Reads the text of a date field by field; every step fails once one has failed.
class DateReader {
 public:
  explicit DateReader(std::string_view text) : text_(text) {}

  // Success needs every step to have passed and the whole text to be used, so trailing characters
  // make the date invalid.
  bool ok() const { return ok_ && text_.empty(); }

  void literal(std::string_view expected) {
    if (ok_ && text_.starts_with(expected)) {
      text_.remove_prefix(expected.size());
    } else {
      ok_ = false;
    }
  }

  // Tries each name as a prefix in table order and returns its index; no match sets the failure
  // flag and returns 0.
  template <std::size_t N>
  int name(const std::array<std::string_view, N>& names) {
    for (std::size_t i = 0; i < N && ok_; ++i) {
      if (text_.starts_with(names[i])) {
        text_.remove_prefix(names[i].size());
        return static_cast<int>(i);
      }
    }
    ok_ = false;
    return 0;
  }

  // Exactly `digits` decimal digits.
  int number(std::size_t digits) {
    // Fails when fewer than `digits` characters remain or one of them is not a digit; nothing is
    // consumed then.
    if (!ok_ || text_.size() < digits) {
      ok_ = false;
      return 0;
    }
    int value = 0;
    for (std::size_t i = 0; i < digits; ++i) {
      const char c = text_[i];
      if (c < '0' || c > '9') {
        ok_ = false;
        return 0;
      }
      value = value * 10 + (c - '0');
    }
    text_.remove_prefix(digits);
    return value;
  }

  void time_of_day(std::tm& tm) {
    tm.tm_hour = number(2);
    literal(":");
    tm.tm_min = number(2);
    literal(":");
    tm.tm_sec = number(2);
  }

 private:
  std::string_view text_;
  bool ok_ = true;
};

// Rejects a day outside 1 to 31, an hour over 23, a minute over 59 and a second over 60 (a leap
// second); timegm normalises the rest, so 31 Feb 1994 becomes 3 March.
std::optional<std::int64_t> seconds_of(const std::tm& fields, bool read) {
  if (!read || fields.tm_mday < 1 || fields.tm_mday > 31 || fields.tm_hour > 23 || fields.tm_min > 59 ||
      fields.tm_sec > 60) {
    return std::nullopt;
  }
  // timegm may rewrite its argument, so it works on a copy of the const fields.
  std::tm copy = fields;
  return static_cast<std::int64_t>(::timegm(&copy));
}

// The entity tag at the start of `text` ([W/] "..."), removed from `text`; its opaque part
// (the quoted string, quotes included) and whether it is weak. Nothing when malformed.
std::optional<std::pair<std::string_view, bool>> take_entity_tag(std::string_view& text) {
  // A W/ prefix marks a weak tag; the opaque part runs to the next quote, so W/"a", "b" yields "a"
  // and weak true, with , "b" left in `text`.
  bool weak = false;
  if (text.starts_with("W/")) {
    weak = true;
    text.remove_prefix(2);
  }
  if (!text.starts_with('"')) return std::nullopt;
  const std::size_t close = text.find('"', 1);
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view tag = text.substr(0, close + 1);
  text.remove_prefix(close + 1);
  return std::pair{tag, weak};
}

// Drops a W/ prefix so the weak and strong forms of one tag compare equal.
std::string_view opaque_part(std::string_view etag) { return etag.starts_with("W/") ? etag.substr(2) : etag; }

// A decimal number of one or more digits; the largest value when it does not fit.
std::optional<std::uint64_t> byte_position(std::string_view text) {
  // Empty text is no position, so a range spec of just "-" is ignored.
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (end != text.data() + text.size()) {
    // Digits that overflow still make a valid position, one far past any file.
    for (const char c : text) {
      // Any non-digit, such as a space or a second dash, makes the text no position.
      if (c < '0' || c > '9') return std::nullopt;
    }
    return std::numeric_limits<std::uint64_t>::max();
  }
  // All-digit text too large for 64 bits becomes the largest value, past any file size, so a huge
  // start makes the range unsatisfiable rather than ignored.
  if (error == std::errc::result_out_of_range) return std::numeric_limits<std::uint64_t>::max();
  return value;
}

// True when the If-Range value names the version the answer would send: the same strong tag,
// or exactly its modification date.
bool if_range_holds(std::string_view value, std::string_view etag, std::int64_t modified_seconds) {
  // A value starting with a quote or W/ is read as a tag, anything else as a date. A weak tag
  // never holds, nor does one followed by more text; a date must equal the modification second
  // exactly, not merely be later.
  value = trim_ows(value);
  if (value.starts_with('"') || value.starts_with("W/")) {
    std::string_view rest = value;
    const auto tag = take_entity_tag(rest);
    return tag && !tag->second && trim_ows(rest).empty() && tag->first == etag;
  }
  const auto date = parse_http_date(value);
  return date && *date == modified_seconds;
}

}  // namespace

// Size, modification time in nanoseconds and inode in hex, quoted, so a change of length, time or
// file gives a new tag: size 255, 1 s and 5 ns, inode 16 give "ff-3b9aca05-10".
std::string file_etag(const FileStamp& stamp) {
  const auto nanoseconds = static_cast<std::uint64_t>(stamp.modified_seconds) * 1'000'000'000u +
                           static_cast<std::uint64_t>(stamp.modified_nanoseconds);
  return fmt::format("\"{:x}-{:x}-{:x}\"", stamp.size, nanoseconds, stamp.inode);
}

// Formats in GMT in the fixed form: 784111777 becomes "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date(std::int64_t seconds) {
  const auto time = static_cast<std::time_t>(seconds);
  std::tm fields{};
  ::gmtime_r(&time, &fields);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[fields.tm_wday], fields.tm_mday,
                     kMonths[fields.tm_mon], fields.tm_year + 1900, fields.tm_hour, fields.tm_min, fields.tm_sec);
}

std::optional<std::int64_t> parse_http_date(std::string_view text) {
  text = trim_ows(text);
  std::tm fields{};
  if (text.size() > 3 && text[3] == ',') {  // Sun, 06 Nov 1994 08:49:37 GMT
    DateReader reader(text);
    reader.name(kDays);
    reader.literal(", ");
    fields.tm_mday = reader.number(2);
    reader.literal(" ");
    fields.tm_mon = reader.name(kMonths);
    reader.literal(" ");
    fields.tm_year = reader.number(4) - 1900;
    reader.literal(" ");
    reader.time_of_day(fields);
    reader.literal(" GMT");
    return seconds_of(fields, reader.ok());
  }
  if (text.find(',') != std::string_view::npos) {  // Sunday, 06-Nov-94 08:49:37 GMT
    DateReader reader(text);
    reader.name(kLongDays);
    reader.literal(", ");
    fields.tm_mday = reader.number(2);
    reader.literal("-");
    fields.tm_mon = reader.name(kMonths);
    reader.literal("-");
    const int year = reader.number(2);
    // Two digits read 94 give tm_year 94 (1994); 05 gives 105 (2005).
    fields.tm_year = year < 70 ? year + 100 : year;  // two-digit years: 1970 to 2069
    reader.literal(" ");
    reader.time_of_day(fields);
    reader.literal(" GMT");
    return seconds_of(fields, reader.ok());
  }
  // No comma at all: the asctime form, where a one-digit day is padded with an extra space.
  DateReader reader(text);  // Sun Nov  6 08:49:37 1994
  reader.name(kDays);
  reader.literal(" ");
  fields.tm_mon = reader.name(kMonths);
  reader.literal(" ");
  // Index 8 is the padding position after "Sun Nov ": a space there means a one-digit day, as in
  // "Nov  6".
  if (text.size() > 8 && text[8] == ' ') {
    reader.literal(" ");
    fields.tm_mday = reader.number(1);
  } else {
    fields.tm_mday = reader.number(2);
  }
  reader.literal(" ");
  reader.time_of_day(fields);
  reader.literal(" ");
  fields.tm_year = reader.number(4) - 1900;
  return seconds_of(fields, reader.ok());
}

// "*" matches any version. Otherwise each listed tag is compared by opaque part, with W/ dropped
// on both sides, so W/"a" hits "a"; a malformed entry ends the scan with no hit.
bool none_match_hits(std::string_view header, std::string_view etag) {
  std::string_view rest = trim_ows(header);
  if (rest == "*") return true;
  const std::string_view wanted = opaque_part(etag);
  while (true) {
    while (!rest.empty() && (is_ows(rest.front()) || rest.front() == ',')) rest.remove_prefix(1);
    if (rest.empty()) return false;
    const auto tag = take_entity_tag(rest);
    if (!tag) return false;
    if (tag->first == wanted) return true;
  }
}

// If-None-Match, when present, decides alone and If-Modified-Since is ignored; otherwise the
// answer counts as unmodified when the file's second is at or before the given date, and an
// unreadable date means a full answer.
bool is_not_modified(const HeaderList& headers, std::string_view etag, std::int64_t modified_seconds) {
  if (const auto none_match = find_header(headers, "if-none-match")) return none_match_hits(*none_match, etag);
  const auto since = find_header(headers, "if-modified-since");
  if (!since) return false;
  const auto date = parse_http_date(*since);
  return date && modified_seconds <= *date;
}

// monostate means the full body: no Range, an If-Range that does not hold, another unit, several
// ranges, an empty file or a malformed spec all fall back to the whole answer rather than an
// error.
RangeChoice choose_range(const HeaderList& headers, std::string_view etag, std::int64_t modified_seconds,
                         std::uint64_t size) {
  const auto header = find_header(headers, "range");
  if (!header) return std::monostate{};
  if (const auto if_range = find_header(headers, "if-range");
      if_range && !if_range_holds(*if_range, etag, modified_seconds)) {
    return std::monostate{};
  }
  std::string_view spec = trim_ows(*header);
  constexpr std::string_view kUnit = "bytes=";
  if (spec.size() < kUnit.size() || !equals_ascii_case(spec.substr(0, kUnit.size()), kUnit)) {
    return std::monostate{};
  }
  spec = trim_ows(spec.substr(kUnit.size()));
  if (spec.find(',') != std::string_view::npos || size == 0) return std::monostate{};
  const std::size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return std::monostate{};
  const std::string_view first_text = spec.substr(0, dash);
  const std::string_view last_text = spec.substr(dash + 1);
  // For a 100-byte file, bytes=-30 gives 70 to 99 and bytes=-500 gives 0 to 99; bytes=-0 asks for
  // nothing and is unsatisfiable.
  if (first_text.empty()) {  // the last N bytes
    const auto suffix = byte_position(last_text);
    if (!suffix) return std::monostate{};
    if (*suffix == 0) return UnsatisfiableRange{};
    return ByteRange{*suffix >= size ? 0 : size - *suffix, size - 1};
  }
  const auto first = byte_position(first_text);
  if (!first) return std::monostate{};
  // An open end runs to the last byte, and a given end past the file is clamped: bytes=90-200 on
  // 100 bytes gives 90 to 99.
  std::uint64_t last = size - 1;
  if (!last_text.empty()) {
    const auto given = byte_position(last_text);
    if (!given || *given < *first) return std::monostate{};
    last = std::min(*given, size - 1);
  }
  // A start at or past the end cannot be served: bytes=100- on 100 bytes is unsatisfiable.
  if (*first >= size) return UnsatisfiableRange{};
  return ByteRange{*first, last};
}

}  // namespace tolvek
