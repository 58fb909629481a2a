/*
 * Builds the two fixed directory layouts of `ServerConfig` and reads three optional transport
 * settings from the environment. Each reader returns the caller's fallback when its variable is
 * unset. Otherwise it accepts only text that `positive_setting` parses whole as a decimal number
 * above 0, within that setting's own bounds. Any other text becomes an error message that quotes
 * the raw value.
 */
#include "server/server_config.hpp"

#include <charconv>
#include <optional>
#include <cstdlib>
#include <string_view>

namespace tolvek {
namespace {

// A whole decimal number above 0 and nothing else, or nothing.
std::optional<std::uint64_t> positive_setting(std::string_view text) {
  // `from_chars` in base 10 takes no sign, space or prefix. So "-1" and "" fail with an error,
  // "0x10" stops after the 0, and "1.5" stops at the dot. Both stops fail the end check.
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A number too large for 64 bits sets `result_out_of_range`. 0 is refused here so that no caller
  // has to check for it.
  if (error != std::errc() || end != text.data() + text.size() || value == 0) return std::nullopt;
  return value;
}

}  // namespace

ServerConfig ServerConfig::dev(const std::filesystem::path& root, std::string host,
                               std::uint16_t port) {
  // The aggregate leaves `base_path` empty. The paths are joined onto the root as given, so "site"
  // gives "site/app".
  return ServerConfig{root,         root / "app",    root / "public", root / ".tolvek/client",
                      std::move(host), port, true};
}

ServerConfig ServerConfig::production(const std::filesystem::path& root, std::string host,
                                      std::uint16_t port) {
  // Production reads the build output under .tolvek instead of the sources, and leaves hot reload
  // off.
  return ServerConfig{root, root / ".tolvek/server/app", root / ".tolvek/assets",
                      root / ".tolvek/client", std::move(host), port, false};
}

std::expected<std::chrono::milliseconds, std::string> body_timeout_setting(std::chrono::milliseconds fallback) {
  const char* value = std::getenv("TOLVEK_BODY_TIMEOUT_MS");
  if (value == nullptr) return fallback;
  const auto number = positive_setting(value);
  // `milliseconds::max().count()` is the largest signed 64-bit count, so a value above it could
  // not be stored in the duration.
  if (!number || *number > static_cast<std::uint64_t>(std::chrono::milliseconds::max().count())) {
    return std::unexpected(std::string("TOLVEK_BODY_TIMEOUT_MS must be a whole number of milliseconds above 0, not \"") +
                           value + "\"");
  }
  return std::chrono::milliseconds(*number);
}

std::expected<std::size_t, std::string> max_connections_setting(std::size_t fallback) {
  const char* value = std::getenv("TOLVEK_MAX_CONNECTIONS");
  if (value == nullptr) return fallback;
  const auto number = positive_setting(value);
  if (!number) {
    return std::unexpected(std::string("TOLVEK_MAX_CONNECTIONS must be a whole number above 0, not \"") + value + "\"");
  }
  return static_cast<std::size_t>(*number);
}

std::expected<std::size_t, std::string> server_threads_setting(std::size_t fallback) {
  const char* value = std::getenv("TOLVEK_SERVER_THREADS");
  if (value == nullptr) return fallback;
  const auto number = positive_setting(value);
  // The range is checked after parsing, so "257" parses but is still refused.
  if (!number || *number > 256) {
    return std::unexpected(std::string("TOLVEK_SERVER_THREADS must be a whole number from 1 to 256, not \"") + value +
                           "\"");
  }
  return static_cast<std::size_t>(*number);
}

}  // namespace tolvek
