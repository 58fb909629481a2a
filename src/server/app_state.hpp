#pragma once

#include <cstddef>
#include <memory>
#include <mutex>

#include "server/app_snapshot.hpp"
#include "server/guard/action_checks.hpp"
#include "server/endpoints/dev/dev_validation.hpp"
#include "server/guard/forwarding.hpp"
#include "server/live/broadcast.hpp"
#include "server/live/prepared_changes.hpp"
#include "server/ops/server_ops.hpp"
#include "server/guard/rate_limit_store.hpp"
#include "server/page/build_memo.hpp"
#include "server/request_options.hpp"
#include "server/server_config.hpp"

namespace tolvek {

/// Messages the hot-reload broadcast keeps for a receiver that has not read them yet.
inline constexpr std::size_t kHmrCapacity = 64;

/// What every request handler shares: the configuration (read-only), the sending side of the
/// hot-reload broadcast, the action rate limiter and the peers trusted to name the client of an
/// action, and how much of a request reaches the application. Held behind one shared pointer.
struct AppState {
  ServerConfig config;
  std::shared_ptr<Broadcast> hmr;
  std::shared_ptr<GuardedRateLimiter> action_limiter;
  TrustedProxies trusted_proxies;
  RequestOptions request_options;
  // Production only (null in development, where every request sees the files as they are): what
  // the server works out once per build.
  std::shared_ptr<BuildMemos> build_memos;
  // Development only, unless switched off: the boundary checks run before a page renders.
  std::shared_ptr<DevValidation> dev_validation;
  // Where the action rate limit counts: the memory of `action_limiter`, or Redis falling back to it.
  std::shared_ptr<RateLimitStore> rate_limit;
  std::shared_ptr<ServerOps> ops;
  // Origins besides the server's own that may call actions (TOLVEK_ALLOWED_ORIGINS).
  AllowedOrigins allowed_origins;
  // What the server knows about the application now (routes, .env, style sheets, the build
  // memo): every request works from `snapshots->current()`.
  std::shared_ptr<AppSnapshots> snapshots;
  // Development only, unless switched off (TOLVEK_HMR_PREPARE=0): what a save will be asked
  // for, started as the watcher sees the save.
  std::shared_ptr<ChangePreparation> prepared;
};

/// A state for `config` with a fresh broadcast of capacity 64, an empty rate limiter, the
/// trusted proxies of TOLVEK_TRUSTED_PROXIES, `request_options`, for a production
/// configuration an empty `BuildMemos`, `make_dev_validation(config)`, and from `ops`: the rate-limit store (Redis when an
/// address is given, which starts its thread), the access log and the metrics token; the allowed
/// origins of TOLVEK_ALLOWED_ORIGINS; the first snapshot of the application, made now; for a
/// development configuration (unless TOLVEK_HMR_PREPARE=0) the preparation of what saves will be
/// asked for, which starts nothing until it is given the server's context. The health starts as
/// `Starting`.
std::shared_ptr<const AppState> make_app_state(ServerConfig config, RequestOptions request_options = {},
                                               const OpsOptions& ops = {});

}  // namespace tolvek
