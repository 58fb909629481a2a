/*
 * Implements the header helpers and the request and response accessors declared with them. It
 * compares names case-insensitively through fold_ascii, checks token and control characters before
 * a field is written, finds the first matching field and replaces every matching one in an ordered
 * list. A request's path and query are both cut from origin_part, which reduces an absolute-form
 * target to its path and query. A response counts its header bytes as "name: value\r\n" per field
 * to decide whether its head fits kResponseHeadLimit.
 */
#include "server/http/http_message.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "support/utf8.hpp"

namespace tolvek {
namespace {

// The path-and-query part of a request target. HTTP/1.1 servers must accept the absolute form
// that proxies send ("http://host:3000/blog/x?y"); its path and query are those of the URL,
// "" when the URL has no path. Other forms are kept as they are.
std::string_view origin_part(std::string_view target) {
  const std::size_t scheme_end = target.find("://");
  if (target.starts_with('/') || scheme_end == std::string_view::npos || scheme_end == 0) return target;
  // Only letters, digits, '+', '-' and '.' may come before "://"; any other byte there keeps the
  // target as it is.
  const bool is_scheme = std::ranges::all_of(target.substr(0, scheme_end), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.';
  });
  if (!is_scheme) return target;
  const std::size_t authority_end = target.find_first_of("/?", scheme_end + 3);
  return authority_end == std::string_view::npos ? std::string_view() : target.substr(authority_end);
}

}  // namespace

bool equals_ascii_case(std::string_view a, std::string_view b) {
  // The sizes are compared first, so std::equal never reads past the end of `b`.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return fold_ascii(x) == fold_ascii(y); });
}

std::string_view trim_ows(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool valid_header_name(std::string_view name) {
  constexpr std::string_view kTokenSymbols = "!#$%&'*+-.^_`|~";
  return !name.empty() && std::ranges::all_of(name, [&](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           kTokenSymbols.find(c) != std::string_view::npos;
  });
}

bool valid_header_value(std::string_view value) {
  return std::ranges::none_of(value, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7f;
  });
}

std::optional<std::string_view> find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (equals_ascii_case(key, name)) return value;
  }
  return std::nullopt;
}

void set_header(HeaderList& headers, std::string name, std::string value) {
  // Erasing before appending moves the field to the end of the list, even when it was already
  // present.
  std::erase_if(headers, [&](const auto& field) { return equals_ascii_case(field.first, name); });
  headers.emplace_back(std::move(name), std::move(value));
}

std::string_view HttpRequest::path() const {
  std::string_view path = origin_part(target);
  path = path.substr(0, path.find('?'));
  // For "?path=/" the part before '?' is empty, so the root is returned. "*" has no '?' and is
  // returned unchanged.
  return path.empty() ? std::string_view("/") : path;
}

std::optional<std::string_view> HttpRequest::query() const {
  const std::string_view origin = origin_part(target);
  const std::size_t mark = origin.find('?');
  if (mark == std::string_view::npos) return std::nullopt;
  // The result may be empty: "/?" gives an empty query, which is different from nothing.
  return origin.substr(mark + 1);
}

std::optional<std::string_view> HttpRequest::header(std::string_view name) const {
  return find_header(headers, name);
}

void HttpResponse::set_header(std::string name, std::string value) {
  tolvek::set_header(headers, std::move(name), std::move(value));
}

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  return find_header(headers, name);
}

HttpResponse text_response(unsigned status, std::string body) {
  HttpResponse response{status, {}, std::move(body)};
  response.headers.emplace_back("content-type", std::string(kTextPlain));
  return response;
}

std::size_t response_head_size(const HttpResponse& response) {
  std::size_t size = 0;
  // Each field counts its name, 2 bytes for ": ", its value and 2 bytes for the line end; the
  // status line and the closing blank line are not counted. For example, "x-big" with 65527 bytes
  // of value takes 5+2+65527+2 = 65536.
  for (const auto& [name, value] : response.headers) size += name.size() + 2 + value.size() + 2;
  return size;
}

std::optional<HttpResponse> oversized_head_refusal(const HttpResponse& response) {
  const std::size_t size = response_head_size(response);
  // A head of exactly the limit still fits.
  if (size <= kResponseHeadLimit) return std::nullopt;
  return text_response(500, fmt::format("Response header fields too large: {} bytes, more than the {} that can be sent",
                                        size, kResponseHeadLimit));
}

}  // namespace tolvek
