#pragma once

#include <string_view>

#include "diagnostics/error.hpp"

namespace tolvek {

/// Logs a request that failed with `error` as one warning of the server's log target:
/// "request failed method=GET path=/blog/x status=500 code=TOL1100 file=app/blog/[slug]/page.tsx"
/// for a diagnostic (file:line:column when the diagnostic has a line), else with
/// error=<its first line> in place of code and file.
void log_request_failure(std::string_view method, std::string_view path, unsigned status, const TolvekError& error);

/// Logs a request whose answer hides its error behind `id` as one record at error level:
/// "request failed method=GET path=/x status=500 id=7f3a9c2e error=" followed by the error's
/// whole text (every line: stacks, code frames and renderer output included).
void log_hidden_request_failure(std::string_view method, std::string_view path, unsigned status,
                                std::string_view id, const TolvekError& error);

/// Logs a request at debug level: its method, path, answer status and time in milliseconds.
void log_request(std::string_view method, std::string_view path, unsigned status, double milliseconds);

}  // namespace tolvek
