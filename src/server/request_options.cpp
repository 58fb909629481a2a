/*
 * Builds `RequestOptions` from two environment variables, starting from its default values.
 * TOLVEK_REQUEST_DATA may be unset, empty, "on" or "off", and TOLVEK_API_BODY_LIMIT must be a
 * plain byte count. Any other value fails with a message naming the variable.
 */
#include "server/request_options.hpp"

#include <charconv>
#include <cstdlib>
#include <string>
#include <string_view>

namespace tolvek {

std::expected<RequestOptions, TolvekError> RequestOptions::from_environment() {
  RequestOptions options;
  if (const char* value = std::getenv("TOLVEK_REQUEST_DATA"); value != nullptr) {
    const std::string_view text(value);
    // "off" returns at once, so TOLVEK_API_BODY_LIMIT is neither read nor checked.
    if (text == "off") {
      options.pass_request = false;
      options.api_body_limit = std::nullopt;
      return options;
    }
    // An empty value counts as "on" and keeps the defaults.
    if (text != "on" && !text.empty()) {
      return std::unexpected(
          TolvekError::message("Invalid TOLVEK_REQUEST_DATA: " + std::string(text) + " (expected on or off)"));
    }
  }
  if (const char* value = std::getenv("TOLVEK_API_BODY_LIMIT"); value != nullptr) {
    const std::string_view text(value);
    std::size_t limit = 0;
    // Digits only: from_chars alone would accept "12abc" as 12.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), limit);
    // This rejects "" and "-1" (no digits parsed), a count too large for `size_t` (out of range),
    // and "1e3" (parsing ends after "1").
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
      return std::unexpected(TolvekError::message("Invalid TOLVEK_API_BODY_LIMIT: " + std::string(text) +
                                                  " (expected a number of bytes)"));
    }
    options.api_body_limit = limit;
  }
  return options;
}

}  // namespace tolvek
