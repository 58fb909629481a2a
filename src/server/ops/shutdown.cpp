/*
 * Reads the graceful-stop timeout from the environment, falling back to the default when the
 * variable is unset or empty.
 */
#include "server/ops/shutdown.hpp"

#include <charconv>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "support/utf8.hpp"

namespace tolvek {

std::expected<std::chrono::milliseconds, TolvekError> shutdown_timeout_setting() {
  const char* value = std::getenv("TOLVEK_SHUTDOWN_TIMEOUT_MS");
  if (value == nullptr || *value == '\0') return kDefaultShutdownTimeout;
  const std::string_view text(value);
  std::uint32_t milliseconds = 0;
  // Any character but an ASCII digit fails, as in " 100" or "1.5". from_chars then fails on values
  // past the uint32 range, such as "5000000000". "0" passes.
  const bool digits = text.find_first_not_of("0123456789") == std::string_view::npos;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), milliseconds);
  if (!digits || ec != std::errc() || end != text.data() + text.size()) {
    return std::unexpected(TolvekError::message(
        fmt::format("Invalid TOLVEK_SHUTDOWN_TIMEOUT_MS: {} (expected a number of milliseconds)", lossy_utf8(text))));
  }
  return std::chrono::milliseconds(milliseconds);
}

}  // namespace tolvek
