#pragma once

#include <cstddef>
#include <memory>
#include <mutex>

#include "server/broadcast.hpp"
#include "server/server_config.hpp"

namespace tolvek {

/// Counts action calls per client and action; defined with the action request checks.
class ActionRateLimiter;

/// The action rate limiter behind the program's one lock of its own, held for one lookup.
struct GuardedRateLimiter {
  std::mutex lock;
  std::shared_ptr<ActionRateLimiter> limiter;  // set once the action checks exist
};

/// Messages the hot-reload broadcast keeps for a receiver that has not read them yet.
inline constexpr std::size_t kHmrCapacity = 64;

/// What every request handler shares: the configuration (read-only), the sending side of the
/// hot-reload broadcast and the action rate limiter. Held behind one shared pointer.
struct AppState {
  ServerConfig config;
  std::shared_ptr<Broadcast> hmr;
  std::shared_ptr<GuardedRateLimiter> action_limiter;
};

/// A state for `config` with a fresh broadcast of capacity 64 and an empty rate limiter.
std::shared_ptr<const AppState> make_app_state(ServerConfig config);

}  // namespace tolvek
