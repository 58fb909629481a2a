/*
 * Table-driven checks of the HTTP validator helpers: writing and parsing dates, file entity tags,
 * the 304 decision and the choice of a byte range. Each row runs under SCOPED_TRACE, so a failure
 * names its row. The conditional tests all use the same current tag and modification time, so each
 * row varies only its headers and, for ranges, the file size.
 */
#include "server/http/validators.hpp"

#include <gtest/gtest.h>

namespace tolvek {
namespace {

// The tag the conditional rows treat as the current version; any other quoted tag stands for a
// different version.
constexpr std::string_view kTag = "\"a-1-2\"";
// Every accepted form in the date rows must parse to exactly this value, including the two-digit
// year 94 of the RFC 850 form.
constexpr std::int64_t kModified = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT

TEST(HttpDate, WritesImfFixdateAndReadsAllThreeForms) {
  EXPECT_EQ(http_date(kModified), "Sun, 06 Nov 1994 08:49:37 GMT");
  // Zero seconds writes the epoch's own date rather than being treated as a missing time.
  EXPECT_EQ(http_date(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  struct Row {
    std::string_view text;
    std::optional<std::int64_t> seconds;
  };
  const Row rows[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", kModified},
      {"Sunday, 06-Nov-94 08:49:37 GMT", kModified},
      {"Sun Nov  6 08:49:37 1994", kModified},
      {"  Sun, 06 Nov 1994 08:49:37 GMT ", kModified},  // surrounding white space
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},  // only GMT is allowed
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},   // the day takes two digits
      {"Sun, 06 Nov 1994 25:49:37 GMT", std::nullopt},
      {"06 Nov 1994", std::nullopt},
      {"", std::nullopt},
      {"yesterday", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    // Rejected rows compare equal only to nullopt, so a parser that returned some wrong time
    // instead of failing would be caught.
    EXPECT_EQ(parse_http_date(row.text), row.seconds);
  }
}

TEST(FileEtag, ChangesWithSizeTimeAndInode) {
  const FileStamp stamp{42, 1700000000, 5, 77};
  // In the header's format the first field, 42, shows as hex 2a and the last, 77, as 4d; the
  // middle part joins the two time fields.
  EXPECT_EQ(file_etag(stamp), "\"2a-17979cfe362a0005-4d\"");
  // Each variant changes exactly one field by one, so a tag that ignored any field would equal the
  // base tag.
  for (FileStamp other : {FileStamp{43, 1700000000, 5, 77}, FileStamp{42, 1700000000, 6, 77},
                          FileStamp{42, 1700000001, 5, 77}, FileStamp{42, 1700000000, 5, 78}}) {
    EXPECT_NE(file_etag(other), file_etag(stamp));
  }
}

TEST(NotModified, IfNoneMatchWinsOverIfModifiedSince) {
  struct Row {
    std::string_view why;
    HeaderList headers;
    bool not_modified;
  };
  const Row rows[] = {
      {"no condition", {}, false},
      {"the same tag", {{"If-None-Match", "\"a-1-2\""}}, true},
      {"a weak copy matches by weak comparison", {{"if-none-match", "W/\"a-1-2\""}}, true},
      {"a list holding the tag", {{"If-None-Match", "\"x\", W/\"y\" ,\"a-1-2\""}}, true},
      {"a list without it", {{"If-None-Match", "\"x\", \"a-1-3\""}}, false},
      {"any version", {{"If-None-Match", "*"}}, true},
      {"an unquoted tag is malformed", {{"If-None-Match", "a-1-2"}}, false},
      {"an unclosed quote", {{"If-None-Match", "\"a-1-2"}}, false},
      {"the date of the change", {{"If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT"}}, true},
      {"a later date", {{"If-Modified-Since", "Mon, 07 Nov 1994 08:49:37 GMT"}}, true},
      {"an earlier date", {{"If-Modified-Since", "Sun, 06 Nov 1994 08:49:36 GMT"}}, false},
      {"an invalid date is ignored", {{"If-Modified-Since", "soon"}}, false},
      {"a mismatching tag wins over a current date",
       {{"If-None-Match", "\"old\""}, {"If-Modified-Since", "Mon, 07 Nov 1994 08:49:37 GMT"}},
       false},
      {"a matching tag wins over an old date",
       {{"If-None-Match", "\"a-1-2\""}, {"If-Modified-Since", "Thu, 01 Jan 1970 00:00:00 GMT"}},
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    // The later-date row expects 304 because the check is "no earlier than the modification". The
    // unquoted and unclosed rows show that a malformed list matches nothing before its first bad
    // member.
    EXPECT_EQ(is_not_modified(row.headers, kTag, kModified), row.not_modified);
  }
}

// Turns a RangeChoice into a short string so each range row can state its expectation as text:
// "whole", "416", or "first-last" with both ends inclusive.
std::string describe(const RangeChoice& choice) {
  if (std::holds_alternative<std::monostate>(choice)) return "whole";
  if (std::holds_alternative<UnsatisfiableRange>(choice)) return "416";
  const auto& range = std::get<ByteRange>(choice);
  return std::to_string(range.first) + "-" + std::to_string(range.last);
}

TEST(ChooseRange, HonoursOneBytesRangeAndOtherwiseSendsTheWholeFile) {
  struct Row {
    std::string_view why;
    HeaderList headers;
    std::uint64_t size;
    std::string_view expected;
  };
  // Worked cases: bytes=-10 on 100 bytes gives 100-10 = 90 through 99; bytes=95-1000 is cut to 99.
  // A first position too large for 64 bits still counts as past the end and gets 416, not
  // malformed, and bytes=-0 asks for no bytes, also 416. Several ranges fall back to the whole
  // file even when all of them lie past the end.
  const Row rows[] = {
      {"no Range", {}, 100, "whole"},
      {"first and last", {{"Range", "bytes=10-19"}}, 100, "10-19"},
      {"from an offset to the end", {{"Range", "bytes=90-"}}, 100, "90-99"},
      {"the last N bytes", {{"Range", "bytes=-10"}}, 100, "90-99"},
      {"a suffix longer than the file is the whole file as a range", {{"Range", "bytes=-500"}}, 100, "0-99"},
      {"a last byte past the end is cut to the end", {{"Range", "bytes=95-1000"}}, 100, "95-99"},
      {"the unit ignores case and white space around the set", {{"range", "Bytes= 0-0 "}}, 100, "0-0"},
      {"first past the end", {{"Range", "bytes=100-"}}, 100, "416"},
      {"a huge first position", {{"Range", "bytes=99999999999999999999999-"}}, 100, "416"},
      {"an empty suffix", {{"Range", "bytes=-0"}}, 100, "416"},
      {"several ranges", {{"Range", "bytes=0-1,5-6"}}, 100, "whole"},
      {"several ranges, all past the end", {{"Range", "bytes=200-300, 400-"}}, 100, "whole"},
      {"last before first", {{"Range", "bytes=20-10"}}, 100, "whole"},
      {"another unit", {{"Range", "items=0-1"}}, 100, "whole"},
      {"no dash", {{"Range", "bytes=10"}}, 100, "whole"},
      {"signs are not digits", {{"Range", "bytes=+1-2"}}, 100, "whole"},
      {"a bare dash", {{"Range", "bytes=-"}}, 100, "whole"},
      {"an empty file is sent whole", {{"Range", "bytes=0-"}}, 0, "whole"},
      {"If-Range with the current tag", {{"Range", "bytes=0-9"}, {"If-Range", "\"a-1-2\""}}, 100, "0-9"},
      {"If-Range with another tag", {{"Range", "bytes=0-9"}, {"If-Range", "\"old\""}}, 100, "whole"},
      {"If-Range never matches a weak tag", {{"Range", "bytes=0-9"}, {"If-Range", "W/\"a-1-2\""}}, 100, "whole"},
      {"If-Range with the exact date",
       {{"Range", "bytes=0-9"}, {"If-Range", "Sun, 06 Nov 1994 08:49:37 GMT"}},
       100,
       "0-9"},
      {"If-Range with another date",
       {{"Range", "bytes=0-9"}, {"If-Range", "Mon, 07 Nov 1994 08:49:37 GMT"}},
       100,
       "whole"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    // The zero-size row shows that even bytes=0- on an empty file yields the whole file. The
    // If-Range rows show that a weak tag never satisfies the condition, while only the exact date
    // does.
    EXPECT_EQ(describe(choose_range(row.headers, kTag, kModified, row.size)), row.expected);
  }
}

}  // namespace
}  // namespace tolvek
