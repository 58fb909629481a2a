#pragma once

#include <array>
#include <string_view>
#include <utility>

#include "diagnostics/error.hpp"
#include "server/http_message.hpp"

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
/// "console.error(" + the error's text as a JavaScript string literal + ");", content type
/// "text/plain; charset=utf-8", security headers. Loaded as a script it logs the error.
HttpResponse script_error_response(const TolvekError& error);

}  // namespace tolvek
