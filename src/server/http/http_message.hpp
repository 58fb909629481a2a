#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/http/async.hpp"
#include "server/http/file_body.hpp"

namespace tolvek {

/// Header fields in the order they were set, names as written (lookups ignore ASCII case).
using HeaderList = std::vector<std::pair<std::string, std::string>>;

/// True when `a` and `b` are equal after folding the ASCII capitals to lower case.
bool equals_ascii_case(std::string_view a, std::string_view b);

/// `text` without the spaces and tabs around it (the optional white space of header values).
std::string_view trim_ows(std::string_view text);

/// True when `name` can be sent as a header name: one or more token characters (RFC 9110:
/// letters, digits and "!#$%&'*+-.^_`|~").
bool valid_header_name(std::string_view name);

/// True when `value` can be sent as a header value: any byte but the control characters
/// 0 to 8, 10 to 31 and 127 (a tab is allowed), so no value can split the response.
bool valid_header_value(std::string_view value);

/// The first value of `name` in `headers`, compared ASCII-case-insensitively, or nothing.
std::optional<std::string_view> find_header(const HeaderList& headers, std::string_view name);

/// Removes every value of `name` (in any letter case) and appends the single `value`.
void set_header(HeaderList& headers, std::string name, std::string value);

class BodySink;

/// One request as the server received it. The transport fills it; handlers only read it.

struct HttpRequest {
  std::string method;  // as sent, methods are case-sensitive ("GET", "POST", ...)
  std::string target;  // the request target as sent: path and query, never decoded
  HeaderList headers;
  std::string body;    // read only for endpoints that take a body, empty otherwise
  // The peer's IP address (IPv4-mapped IPv6 written as IPv4); empty when not known.
  std::string remote_address;
  // The prefix the server is mounted under, already taken off `target` ("" when none): the
  // application's own view of the URL puts it back in front.
  std::string base_path;
  // Set when the body was handed to a sink as it arrived (`RequestHandler::body_sink`); `body`
  // is then empty.
  std::shared_ptr<BodySink> body_sink;

  /// The target's path up to the first "?" ("/" when that part is empty), undecoded. For an
  /// absolute-form target ("http://host/x?y") it is the URL's path ("/x").
  std::string_view path() const;
  /// The text after the first "?" of the target's path and query, or nothing when there is none.
  std::optional<std::string_view> query() const;
  /// The first value of the header `name`, in any letter case.
  std::optional<std::string_view> header(std::string_view name) const;
};

/// A body produced while it is sent (a streamed page or response). The transport asks for one
/// piece at a time and sends it before asking again, so a producer is never more than one piece
/// ahead of a slow client. Dropping the stream before its end stops its producer.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  /// The next piece of the body (never empty), or nothing at its end.
  virtual Async<std::optional<std::string>> next() = 0;
  /// True when the next call of `next` completes without waiting for the producer (its piece,
  /// or the end, has arrived already): the transport then gathers it with what it is about to
  /// send, so a quick answer leaves in one write.
  virtual bool ready() const { return false; }
  /// Once `next` gave nothing: true when the body is complete, false when it was cut short (the
  /// producer failed), which the transport shows by closing the connection without ending the
  /// body properly.
  virtual bool complete() const = 0;
};

/// One answer as a handler built it; the transport writes it (and drops the body for HEAD).
struct HttpResponse {
  unsigned status = 200;
  HeaderList headers;
  std::string body;
  /// When set, the body is this file instead of `body`: its length is the file's size when it
  /// was opened, and its bytes are read in bounded chunks as the client takes them, so a large
  /// file never sits whole in memory.
  std::optional<FileBody> file;
  /// When set, the body is this stream instead of `body`: sent in chunks as it is produced
  /// (HTTP/1.1), or gathered whole and sent with its length (HTTP/1.0).
  std::shared_ptr<BodyStream> stream;
  /// The pattern of the application route that answered ("/blog/:slug"), for the metrics;
  /// empty for other answers. Never sent.
  std::string route;

  /// Replaces every value of `name` (any letter case) with `value`.
  void set_header(std::string name, std::string value);
  /// The first value of the header `name`, in any letter case.
  std::optional<std::string_view> header(std::string_view name) const;
};

/// Takes a request body piece by piece as it arrives, so that a large body is never held whole.
/// Any of the three calls may refuse the body with an answer; the rest of it is then not read.
class BodySink {
 public:
  virtual ~BodySink() = default;
  /// Before the first piece: `declared_length` is the Content-Length, if any.
  virtual std::optional<HttpResponse> begin(std::optional<std::uint64_t> declared_length) = 0;
  /// The next piece of the body (never empty).
  virtual std::optional<HttpResponse> write(std::string_view piece) = 0;
  /// The body is complete.
  virtual std::optional<HttpResponse> finish() = 0;
};

/// The content type of every plain-text answer.
inline constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";

/// `status` with `body` as "text/plain; charset=utf-8" and no other header: the answers the
/// HTTP layer gives by itself (bad requests, refused methods, oversized bodies).
HttpResponse text_response(unsigned status, std::string body);

/// The most the header lines of an answer may take together ("name: value" and the line end of
/// each field, the status line apart). Larger heads cannot be sent: the HTTP layer holds one field
/// to 64 KiB, and common clients refuse much smaller heads.
inline constexpr std::size_t kResponseHeadLimit = 64 * 1024;

/// The size the header lines of `response` take on the wire, counted as `kResponseHeadLimit` is.
std::size_t response_head_size(const HttpResponse& response);

/// What is sent in place of an answer whose header lines exceed `kResponseHeadLimit`: 500,
/// plain text, "Response header fields too large: {size} bytes, more than the 65536 that can
/// be sent". Nothing when the answer's head fits.
std::optional<HttpResponse> oversized_head_refusal(const HttpResponse& response);

}  // namespace tolvek
