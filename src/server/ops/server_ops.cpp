/*
 * Reads the ops settings from the environment and stops at the first parse error, returning it.
 */
#include "server/ops/server_ops.hpp"

#include <cstdlib>

namespace tolvek {

std::expected<OpsOptions, TolvekError> OpsOptions::from_environment(bool production) {
  OpsOptions options;
  // An empty variable counts as unset, so no Redis address is parsed from it.
  if (const char* redis = std::getenv("TOLVEK_RATE_LIMIT_REDIS"); redis != nullptr && *redis != '\0') {
    auto address = parse_redis_url(redis);
    if (!address) return std::unexpected(std::move(address.error()));
    options.redis = std::move(*address);
  }
  if (production) {
    auto format = access_log_format_from_environment();
    if (!format) return std::unexpected(std::move(format.error()));
    options.access_log = *format;
  }
  // The token is taken as given, even when the variable is empty.
  if (const char* token = std::getenv("TOLVEK_METRICS_TOKEN"); token != nullptr) options.metrics_token = token;
  return options;
}

}  // namespace tolvek
