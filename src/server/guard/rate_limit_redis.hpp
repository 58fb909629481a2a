#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "server/guard/rate_limit_store.hpp"

struct redisContext;

namespace tolvek {

/// The action rate limit kept in Redis, so that every instance of a site counts the same calls.
/// Each call runs one Lua script atomically on the Redis side over a sorted set per key (the
/// key of `action_rate_limit_key`, unprefixed): entries older than 60 seconds by the Redis
/// server's clock are removed, the call is refused when 60 remain, otherwise it is added and
/// the key set to expire (PEXPIRE) 61 seconds later, so idle keys vanish by themselves. The
/// script is sent by digest (EVALSHA) and in full when Redis does not know it (NOSCRIPT).
///
/// Calls never block the server's threads: a thread of the store talks to Redis with the
/// synchronous client, sending the calls waiting in its queue (at most 4096) together. A call
/// not answered within the timeout (50 ms), answered with an error, or made while Redis cannot
/// be reached is decided by `fallback` instead; that is logged as a warning at most once a
/// minute, and the return of Redis once as information. While Redis is unreachable the thread
/// tries to connect again every second.
class RedisRateLimitStore final : public RateLimitStore {
 public:
  static constexpr auto kDefaultTimeout = std::chrono::milliseconds(50);

  RedisRateLimitStore(RedisAddress address, std::shared_ptr<GuardedRateLimiter> fallback,
                      std::chrono::milliseconds timeout = kDefaultTimeout);
  ~RedisRateLimitStore() override;

  std::optional<bool> falling_back() const override { return falling_back_.load(); }

 protected:
  Async<bool> decide(std::string key) override;

 private:
  struct Call;

  void run();
  bool connect();
  void disconnect(std::string_view reason);
  void send(std::deque<std::shared_ptr<Call>>& batch);
  void note_unreachable(std::string_view reason);
  void note_reachable();

  RedisAddress address_;
  std::shared_ptr<GuardedRateLimiter> fallback_;
  std::chrono::milliseconds timeout_;
  std::string member_prefix_;  // this instance's part of the names of its sorted-set entries
  std::atomic<std::uint64_t> next_member_{0};
  std::atomic<bool> connected_{false};
  std::atomic<bool> falling_back_{false};
  std::atomic<std::int64_t> last_warning_{0};  // steady-clock seconds of the last warning

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Call>> queue_;
  bool stopping_ = false;

  redisContext* context_ = nullptr;  // the store thread's alone
  std::string script_digest_;
  std::thread thread_;
};

}  // namespace tolvek
