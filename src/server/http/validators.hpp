#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "server/http/file_body.hpp"
#include "server/http/http_message.hpp"

namespace tolvek {

/// The strong entity tag of the file version `stamp`, written as a quoted string of its size,
/// modification time (nanoseconds) and inode in hexadecimal: "\"2a-17f3c0e9d1a2b300-1c04\"".
std::string file_etag(const FileStamp& stamp);

/// `seconds` since the Unix epoch as an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string http_date(std::int64_t seconds);

/// The seconds since the Unix epoch an HTTP date names, in any of its three forms (IMF-fixdate,
/// RFC 850 "Sunday, 06-Nov-94 08:49:37 GMT", asctime "Sun Nov  6 08:49:37 1994"), or nothing
/// when `text` is not one.
std::optional<std::int64_t> parse_http_date(std::string_view text);

/// True when the If-None-Match value `header` names `etag` by weak comparison (a "W/" prefix on
/// either side is ignored) or is "*". A malformed list matches only up to its first bad member.
bool none_match_hits(std::string_view header, std::string_view etag);

/// True when a GET or HEAD carrying `headers` is to be answered 304 for the file version with
/// `etag` last modified at `modified_seconds`: If-None-Match when present (it wins), otherwise a
/// valid If-Modified-Since no earlier than the modification.
bool is_not_modified(const HeaderList& headers, std::string_view etag, std::int64_t modified_seconds);

/// A satisfiable byte range: offsets of its first and last byte, both within the file.
struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
};

/// A single range none of whose bytes lie within the file: answered 416.
struct UnsatisfiableRange {};

/// The part of a file a GET asks for: the whole file (std::monostate), one range, or none.
using RangeChoice = std::variant<std::monostate, ByteRange, UnsatisfiableRange>;

/// The part of a `size`-byte file with `etag` and `modified_seconds` that a GET carrying
/// `headers` asks for. Only a single "bytes=" range is honoured; a Range that is malformed,
/// has another unit or several ranges, or an If-Range naming another version of the file (a
/// weak tag never matches; a date must equal the modification), gets the whole file, as RFC
/// 9110 allows. A range of an empty file is the whole (empty) file.
RangeChoice choose_range(const HeaderList& headers, std::string_view etag, std::int64_t modified_seconds,
                         std::uint64_t size);

}  // namespace tolvek
