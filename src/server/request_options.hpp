#pragma once

#include <cstddef>
#include <expected>
#include <optional>

#include "diagnostics/error.hpp"

namespace tolvek {

/// The largest body an API route receives unless TOLVEK_API_BODY_LIMIT says otherwise: 1 MiB.
inline constexpr std::size_t kDefaultApiBodyLimit = 1024 * 1024;

/// How much of a request reaches the application.
struct RequestOptions {
  /// Whether the package's renderers get the whole request (target, headers, body) through
  /// their request file. Off, API handlers and pages see only the method, path and parameters.
  bool pass_request = true;
  /// The largest body an API route reads; larger ones get 413. Nothing when bodies are not
  /// passed on (they are then skipped unread).
  std::optional<std::size_t> api_body_limit = kDefaultApiBodyLimit;

  /// The options from the environment: TOLVEK_REQUEST_DATA=off turns request data off (and with
  /// it the reading of API bodies); TOLVEK_API_BODY_LIMIT is the API body limit in bytes (decimal
  /// digits only). Fails with the `Message` error "Invalid TOLVEK_API_BODY_LIMIT: {value}
  /// (expected a number of bytes)" or "Invalid TOLVEK_REQUEST_DATA: {value} (expected on or off)".
  static std::expected<RequestOptions, TolvekError> from_environment();
};

}  // namespace tolvek
