/*
 * Matches header names without regard to ASCII case, replaces headers in a HeaderList, and checks
 * names and values for allowed characters. It also splits a request target into path and query.
 * Request and response lookups both go through find_header, so they share one matching rule.
 */
#include "server/http_message.hpp"

#include <algorithm>

namespace tolvek {
namespace {

// Lowers only ASCII A to Z; every other byte, including UTF-8 bytes, compares unchanged.
char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool equals_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return fold(x) == fold(y); });
}

bool valid_header_name(std::string_view name) {
  // The non-alphanumeric characters a name token may hold; an empty name is rejected before any
  // character is looked at.
  constexpr std::string_view kTokenSymbols = "!#$%&'*+-.^_`|~";
  return !name.empty() && std::ranges::all_of(name, [&](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           kTokenSymbols.find(c) != std::string_view::npos;
  });
}

bool valid_header_value(std::string_view value) {
  return std::ranges::none_of(value, [](char c) {
    // Rejects control bytes other than tab, and DEL; bytes from 0x80 upward pass.
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7f;
  });
}

std::optional<std::string_view> find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    // When a name appears more than once, the first field in list order wins.
    if (equals_ascii_case(key, name)) return value;
  }
  return std::nullopt;
}

void set_header(HeaderList& headers, std::string name, std::string value) {
  // Every field with this name, in any case, is removed first, so the header ends up present once
  // and moved to the end of the list.
  std::erase_if(headers, [&](const auto& field) { return equals_ascii_case(field.first, name); });
  headers.emplace_back(std::move(name), std::move(value));
}

std::string_view HttpRequest::path() const {
  std::string_view path = target;
  path = path.substr(0, path.find('?'));
  // An empty target, or one that starts with '?', gives the root path "/".
  return path.empty() ? std::string_view("/") : path;
}

std::optional<std::string_view> HttpRequest::query() const {
  const std::size_t mark = target.find('?');
  // No '?' gives nullopt, while a trailing '?' gives an empty view, so callers can tell the two
  // apart.
  if (mark == std::string::npos) return std::nullopt;
  return std::string_view(target).substr(mark + 1);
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
  // Appended without replacing, since the response was just built with an empty header list.
  response.headers.emplace_back("content-type", std::string(kTextPlain));
  return response;
}

}  // namespace tolvek
