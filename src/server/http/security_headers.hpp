#pragma once

#include <array>
#include <string_view>
#include <utility>

#include "diagnostics/error.hpp"
#include "server/http/http_message.hpp"

namespace tolvek {

/// The headers every response built by the server carries, in the order they are set.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kSecurityHeaders{{
    {"x-content-type-options", "nosniff"},
    {"referrer-policy", "strict-origin-when-cross-origin"},
    {"permissions-policy", "camera=(), microphone=(), geolocation=()"},
    {"cross-origin-opener-policy", "same-origin"},
}};

/// Sets the four security headers in table order, replacing every earlier value of those
/// names in any letter case. Other headers are untouched.
void apply_security_headers(HeaderList& headers);

/// `response` with `apply_security_headers` applied; status and body unchanged.
HttpResponse with_security_headers(HttpResponse response);

/// The failure answer of the script-loaded endpoints (client bundle, action, trace): 500,
/// "console.error(" + the error's text as a JavaScript string literal + ");", `content_type`
/// ("text/plain; charset=utf-8" unless given), security headers. Loaded as a script it logs
/// the error; the client bundle endpoint passes "text/javascript; charset=utf-8", because
/// browsers refuse to run a module script served as plain text.
HttpResponse script_error_response(const TolvekError& error, std::string_view content_type = kTextPlain);

}  // namespace tolvek
