/*
 * Decides from a parsed request head whether its framing can be relied on, checking in a fixed
 * order and returning the first refusal as a plain-text answer. Helpers count header fields by
 * name in any letter case and split Transfer-Encoding lists into their codings.
 * continues_folded_line scans bytes one at a time and carries the last byte across calls, so it
 * can spot an obsolete line fold.
 */
#include "server/http/framing.hpp"

#include <string>
#include <vector>

namespace tolvek {
namespace {

constexpr std::string_view kMalformed = "Malformed HTTP request: ";

HttpResponse malformed(std::string_view why) { return text_response(400, std::string(kMalformed) + std::string(why)); }

// The transfer codings of every Transfer-Encoding field in order, without their parameters;
// empty list elements are skipped, as list syntax allows them.
std::vector<std::string_view> transfer_codings(const HeaderList& headers) {
  std::vector<std::string_view> codings;
  for (const auto& [name, value] : headers) {
    if (!equals_ascii_case(name, "transfer-encoding")) continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      std::string_view element = rest.substr(0, comma);
      // When no comma is left, `rest` becomes empty and the loop ends after this element; a
      // trailing comma also leaves `rest` empty.
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      // Parameters after ';' are cut off before trimming, so " gzip ;x=1 " gives "gzip". An
      // element of spaces only trims to empty and is dropped.
      element = trim_ows(element.substr(0, element.find(';')));
      if (!element.empty()) codings.push_back(element);
    }
  }
  return codings;
}

std::size_t count_header(const HeaderList& headers, std::string_view name) {
  std::size_t count = 0;
  for (const auto& field : headers) count += equals_ascii_case(field.first, name) ? 1 : 0;
  return count;
}

}  // namespace

std::optional<HttpResponse> framing_refusal(unsigned version, const HeaderList& headers, bool folded) {
  if (folded) return malformed("obsolete line folding in a header field");
  const std::size_t hosts = count_header(headers, "host");
  if (hosts == 0 && version >= 11) return malformed("missing Host header");
  if (hosts > 1) return malformed("more than one Host header");

  if (count_header(headers, "transfer-encoding") == 0) return std::nullopt;
  if (count_header(headers, "content-length") != 0) {
    return malformed("Transfer-Encoding together with Content-Length");
  }
  if (version < 11) return malformed("Transfer-Encoding in an HTTP/1.0 request");
  const auto codings = transfer_codings(headers);
  std::size_t chunked = 0;
  for (const std::string_view coding : codings) chunked += equals_ascii_case(coding, "chunked") ? 1 : 0;
  // "gzip, chunked" passes here, since it ends with one chunked, and then gets the 501 below.
  // "chunked, gzip" or "chunked, chunked" gets a 400. A field holding only commas gives an empty
  // list and a 400.
  if (codings.empty() || !equals_ascii_case(codings.back(), "chunked") || chunked > 1) {
    return malformed("Transfer-Encoding must end with a single chunked");
  }
  // Only chunked is decoded: a body under another coding would reach the handler still encoded.
  if (codings.size() > 1) {
    return text_response(501, "Transfer coding not implemented: " + std::string(codings.front()));
  }
  return std::nullopt;
}

// `previous` is updated with each byte, so a line feed that ends one call's bytes is matched
// against the first byte of the next call.
bool continues_folded_line(char previous, std::string_view bytes) {
  for (const char c : bytes) {
    if (previous == '\n' && (c == ' ' || c == '\t')) return true;
    previous = c;
  }
  return false;
}

}  // namespace tolvek
