#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "diagnostics/error.hpp"
#include "server/ops/access_log.hpp"
#include "server/ops/health.hpp"
#include "server/guard/rate_limit_store.hpp"

namespace tolvek {

/// What the environment asks of a server that runs as one of several instances.
struct OpsOptions {
  std::optional<RedisAddress> redis;                   // TOLVEK_RATE_LIMIT_REDIS
  AccessLogFormat access_log = AccessLogFormat::Off;   // TOLVEK_ACCESS_LOG, production only
  std::string metrics_token;                           // TOLVEK_METRICS_TOKEN

  /// The options of the environment; `production` decides whether an access log is written
  /// (development writes none and ignores TOLVEK_ACCESS_LOG). Fails with the error of
  /// `parse_redis_url` or `access_log_format_from_environment`.
  static std::expected<OpsOptions, TolvekError> from_environment(bool production);
};

/// The operational side of a running server: its health, its access log and who may read its
/// metrics. Shared by every request through the application state.
struct ServerOps {
  ServerHealth health;
  std::unique_ptr<AccessLog> access_log;  // null when no access log is written
  std::string metrics_token;              // empty: metrics for loopback peers alone
  // The client connections open, for the metrics; set once before the server runs.
  std::function<std::size_t()> open_connections;
};

}  // namespace tolvek
