#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "diagnostics/error.hpp"
#include "server/guard/action_checks.hpp"
#include "server/http/async.hpp"

namespace tolvek {

/// The action rate limiter behind the program's one lock of its own, held for one lookup.
struct GuardedRateLimiter {
  std::mutex lock;
  ActionRateLimiter limiter;

  /// `limiter.allow(key)` under the lock.
  bool allow(std::string_view key) {
    const std::lock_guard guard(lock);
    return limiter.allow(key);
  }
};

/// Where the action rate limit keeps its counts: this process's memory, or Redis shared by
/// several instances. Either way the rule is the same: at most 60 allowed calls per key in any
/// 60 seconds, refused calls not counted.
class RateLimitStore {
 public:
  virtual ~RateLimitStore() = default;

  /// Whether a call under `key` may run now; a refusal is counted in the server's metrics.
  /// Never fails: a store that cannot answer decides from memory.
  Async<bool> allow(std::string key);

  /// Nothing for the memory store; for Redis, whether calls are decided from memory now
  /// because Redis cannot be reached (or answered too slowly or with an error).
  virtual std::optional<bool> falling_back() const { return std::nullopt; }

 protected:
  virtual Async<bool> decide(std::string key) = 0;
};

/// The counts in this process's memory (`GuardedRateLimiter`).
class MemoryRateLimitStore final : public RateLimitStore {
 public:
  explicit MemoryRateLimitStore(std::shared_ptr<GuardedRateLimiter> limiter) : limiter_(std::move(limiter)) {}

 protected:
  Async<bool> decide(std::string key) override;

 private:
  std::shared_ptr<GuardedRateLimiter> limiter_;
};

/// Where a Redis server listens, from "redis://host:port[/db]".
struct RedisAddress {
  std::string host;  // a name or an IP address (an IPv6 one given in brackets, kept without)
  std::uint16_t port = 0;
  unsigned db = 0;

  friend bool operator==(const RedisAddress&, const RedisAddress&) = default;
};

/// Reads "redis://host:port" or "redis://host:port/db": a host that is not empty, a port of
/// 1 to 65535 and a database number, both in decimal digits. Fails with the `Message` error
/// "Invalid TOLVEK_RATE_LIMIT_REDIS: {text} (expected redis://host:port[/db])".
std::expected<RedisAddress, TolvekError> parse_redis_url(std::string_view text);

}  // namespace tolvek
