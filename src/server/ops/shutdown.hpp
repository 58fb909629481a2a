#pragma once

#include <chrono>
#include <expected>

#include "diagnostics/error.hpp"

namespace tolvek {

/// How long a graceful stop may take before the server ends at once: 10 seconds.
inline constexpr std::chrono::milliseconds kDefaultShutdownTimeout{10'000};

/// TOLVEK_SHUTDOWN_TIMEOUT_MS in decimal digits, or `kDefaultShutdownTimeout` when unset or
/// empty; 0 means no graceful stop (a stop signal ends the server at once). Fails with the
/// `Message` error "Invalid TOLVEK_SHUTDOWN_TIMEOUT_MS: {value} (expected a number of
/// milliseconds)".
std::expected<std::chrono::milliseconds, TolvekError> shutdown_timeout_setting();

}  // namespace tolvek
