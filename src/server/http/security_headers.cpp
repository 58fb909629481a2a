/*
 * Puts the fixed security headers onto answers: a header list is rewritten in place, a whole
 * response is passed through, and an error becomes a script that logs it.
 */
#include "server/http/security_headers.hpp"

#include "support/debug_quote.hpp"

namespace tolvek {

void apply_security_headers(HeaderList& headers) {
  for (const auto& [name, value] : kSecurityHeaders) {
    set_header(headers, std::string(name), std::string(value));
  }
}

HttpResponse with_security_headers(HttpResponse response) {
  apply_security_headers(response.headers);
  return response;
}

HttpResponse script_error_response(const TolvekError& error, std::string_view content_type) {
  // The error text is quoted as a JavaScript string literal, so quotes and newlines in it cannot
  // break the statement.
  HttpResponse response = text_response(500, "console.error(" + debug_quote(error.text(), QuoteFor::JavaScript) + ");");
  response.set_header("content-type", std::string(content_type));
  return with_security_headers(std::move(response));
}

}  // namespace tolvek
