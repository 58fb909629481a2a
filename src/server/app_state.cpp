/*
 * Builds the shared state of one server from its configuration and operational options. In
 * production it makes build memos, which the snapshots read; in development those stay null and it
 * may make a change preparation that is fed the snapshots and the hot-reload broadcast. Rate
 * limits are kept in Redis when the options give it, else in memory.
 */
#include "server/app_state.hpp"

#include <cstdlib>
#include <string_view>

#include "server/guard/rate_limit_redis.hpp"

namespace tolvek {
namespace {

// Development starts what a save will be asked for as the watcher sees it;
// TOLVEK_HMR_PREPARE=0 leaves everything to the page's requests.
bool prepare_changes() {
  const char* setting = std::getenv("TOLVEK_HMR_PREPARE");
  // Only the exact value "0" turns preparation off; unset or any other value leaves it on.
  return setting == nullptr || std::string_view(setting) != "0";
}

}  // namespace

std::shared_ptr<const AppState> make_app_state(ServerConfig config, RequestOptions request_options,
                                               const OpsOptions& ops) {
  // Null in development, where each snapshot discovers routes and style sheets itself.
  auto build_memos = config.is_dev ? nullptr : std::make_shared<BuildMemos>();
  auto dev_validation = make_dev_validation(config);
  auto limiter = std::make_shared<GuardedRateLimiter>();
  std::shared_ptr<RateLimitStore> rate_limit;
  if (ops.redis) {
    // Both stores are handed the same limiter that the state itself keeps.
    rate_limit = std::make_shared<RedisRateLimitStore>(*ops.redis, limiter);
  } else {
    rate_limit = std::make_shared<MemoryRateLimitStore>(limiter);
  }
  auto server_ops = std::make_shared<ServerOps>();
  if (ops.access_log != AccessLogFormat::Off) server_ops->access_log = std::make_unique<AccessLog>(ops.access_log);
  server_ops->metrics_token = ops.metrics_token;
  // Constructing it already makes the first snapshot, before any request or feed.
  auto snapshots = std::make_shared<AppSnapshots>(config, build_memos);
  auto hmr = std::make_shared<Broadcast>(kHmrCapacity);
  // Made only in development, and only when `prepare_changes` allows.
  auto prepared = config.is_dev && prepare_changes() ? std::make_shared<ChangePreparation>(config, snapshots, hmr) : nullptr;
  return std::make_shared<const AppState>(AppState{std::move(config), std::move(hmr), std::move(limiter),
                                                   TrustedProxies::from_environment(), request_options,
                                                   std::move(build_memos), std::move(dev_validation),
                                                   std::move(rate_limit), std::move(server_ops),
                                                   AllowedOrigins::from_environment(), std::move(snapshots),
                                                   std::move(prepared)});
}

}  // namespace tolvek
