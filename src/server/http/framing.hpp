#pragma once

#include <optional>
#include <string_view>

#include "server/http/http_message.hpp"

namespace tolvek {

/// The refusal a request head earns when its framing is ambiguous or unsupported, or nothing
/// when it is sound. `version` is 10 for HTTP/1.0 and 11 for HTTP/1.1; `headers` are the fields
/// as received; `folded` tells that a field went on over a line beginning with a space or tab
/// (obsolete line folding). The refusals, plain text, first match wins:
/// - folded: 400 "Malformed HTTP request: obsolete line folding in a header field"
/// - HTTP/1.1 without Host: 400 "Malformed HTTP request: missing Host header"
/// - more than one Host: 400 "Malformed HTTP request: more than one Host header"
/// - Transfer-Encoding with Content-Length: 400 "Malformed HTTP request: Transfer-Encoding
///   together with Content-Length"
/// - Transfer-Encoding in HTTP/1.0: 400 "Malformed HTTP request: Transfer-Encoding in an
///   HTTP/1.0 request"
/// - a coding list whose final coding is not "chunked", or naming "chunked" twice: 400
///   "Malformed HTTP request: Transfer-Encoding must end with a single chunked"
/// - another coding before "chunked" (gzip, ...): 501 "Transfer coding not implemented: {coding}"
/// After any of them the connection must be closed: where the body ends is not known.
std::optional<HttpResponse> framing_refusal(unsigned version, const HeaderList& headers, bool folded);

/// True when, in `bytes` of a request head read in order, a line feed is followed by a space or
/// a tab: a field continued on the next line. `previous` is the byte read just before `bytes`
/// (0 at the start of the head), so a fold split between two reads is still seen.
bool continues_folded_line(char previous, std::string_view bytes);

}  // namespace tolvek
