/*
 * Writes request records to the logger registered under the server's log target, at warn, error or
 * debug level. Each function returns without output when that logger is not registered or its
 * level filters the record, and paths go through `lossy_utf8` before formatting. Diagnostics are
 * logged by code and location, other errors by their first line, and hidden errors in full next to
 * their id.
 */
#include "server/request_log.hpp"

#include <spdlog/spdlog.h>

#include "server/server_config.hpp"
#include "support/utf8.hpp"

namespace tolvek {
namespace {

// Where a diagnostic points: the file, with line and column when it has them.
std::string location_of(const SourceSpan& span) {
  std::string out = lossy_path(span.file);
  if (span.line) out += ":" + std::to_string(*span.line);
  if (span.line && span.column) out += ":" + std::to_string(*span.column);
  return out;
}

}  // namespace

void log_request_failure(std::string_view method, std::string_view path, unsigned status, const TolvekError& error) {
  const auto logger = spdlog::get(kServerLogTarget);
  // The level is checked first so no text is built for a record that would be dropped.
  if (!logger || !logger->should_log(spdlog::level::warn)) return;
  if (const Diagnostic* diagnostic = error.diagnostic()) {
    logger->warn("request failed method={} path={} status={} code={} file={}", method, lossy_utf8(path), status,
                 diagnostic->code, diagnostic->span ? location_of(*diagnostic->span) : "none");
    return;
  }
  const std::string text = error.text();
  logger->warn("request failed method={} path={} status={} error={}", method, lossy_utf8(path), status,
               std::string_view(text).substr(0, text.find('\n')));
}

void log_hidden_request_failure(std::string_view method, std::string_view path, unsigned status,
                                std::string_view id, const TolvekError& error) {
  const auto logger = spdlog::get(kServerLogTarget);
  if (!logger || !logger->should_log(spdlog::level::err)) return;
  // Unlike `log_request_failure`, every line of the text is kept, passed through `lossy_utf8`.
  logger->error("request failed method={} path={} status={} id={} error={}", method, lossy_utf8(path), status, id,
                lossy_utf8(error.text()));
}

void log_request(std::string_view method, std::string_view path, unsigned status, double milliseconds) {
  const auto logger = spdlog::get(kServerLogTarget);
  if (!logger || !logger->should_log(spdlog::level::debug)) return;
  logger->debug("request method={} path={} status={} ms={:.1f}", method, lossy_utf8(path), status, milliseconds);
}

}  // namespace tolvek
