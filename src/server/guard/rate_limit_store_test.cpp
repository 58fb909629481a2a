// GCC 12 mistakes the frame allocator of Asio coroutines for a new/free mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "server/guard/rate_limit_store.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "server/guard/rate_limit_redis.hpp"

namespace tolvek {
namespace {

TEST(ParseRedisUrl, ReadsHostPortAndDatabase) {
  struct Row {
    const char* text;
    std::optional<RedisAddress> address;
  };
  const Row rows[] = {
      {"redis://127.0.0.1:6379", RedisAddress{"127.0.0.1", 6379, 0}},
      {"redis://cache.internal:6380/2", RedisAddress{"cache.internal", 6380, 2}},
      {"redis://[::1]:6379/0", RedisAddress{"::1", 6379, 0}},
      {"redis://127.0.0.1", std::nullopt},            // the port is required
      {"redis://:6379", std::nullopt},                // so is the host
      {"redis://host:0", std::nullopt},
      {"redis://host:65536", std::nullopt},
      {"redis://host:+80", std::nullopt},
      {"redis://host:6379/x", std::nullopt},
      {"redis://host:6379/", std::nullopt},
      {"redis://::1:6379", std::nullopt},             // IPv6 needs brackets
      {"redis://user:pw@host:6379", std::nullopt},    // no credentials
      {"rediss://host:6379", std::nullopt},           // no TLS
      {"host:6379", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    const auto address = parse_redis_url(row.text);
    if (row.address) {
      ASSERT_TRUE(address) << address.error().text();
      EXPECT_EQ(*address, *row.address);
    } else {
      ASSERT_FALSE(address);
      EXPECT_EQ(address.error().text(),
                std::string("Invalid TOLVEK_RATE_LIMIT_REDIS: ") + row.text + " (expected redis://host:port[/db])");
    }
  }
}

// The decisions of `store` for `calls` calls under one key, made one after another on a
// single-threaded context.
std::vector<bool> decide(RateLimitStore& store, int calls) {
  boost::asio::io_context context;
  auto decisions = boost::asio::co_spawn(
      context,
      [&store, calls]() -> Async<std::vector<bool>> {
        std::vector<bool> out;
        for (int i = 0; i < calls; ++i) out.push_back(co_await store.allow("10.0.0.7:/guestbook:sign"));
        co_return out;
      },
      boost::asio::use_future);
  context.run();
  return decisions.get();
}

std::vector<bool> sixty_then_refused(int calls) {
  std::vector<bool> expected(static_cast<std::size_t>(calls), false);
  std::fill_n(expected.begin(), std::min(calls, 60), true);
  return expected;
}

TEST(RedisRateLimitStore, AnUnreachableRedisFallsBackToTheMemoryLimiter) {
  // Port 1 on loopback: nothing listens, the connection is refused.
  RedisRateLimitStore store(RedisAddress{"127.0.0.1", 1, 0}, std::make_shared<GuardedRateLimiter>());
  EXPECT_EQ(decide(store, 61), sixty_then_refused(61));
  EXPECT_EQ(store.falling_back(), true);
}

TEST(MemoryRateLimitStore, HasNoFallbackState) {
  MemoryRateLimitStore store(std::make_shared<GuardedRateLimiter>());
  EXPECT_EQ(decide(store, 61), sixty_then_refused(61));
  EXPECT_EQ(store.falling_back(), std::nullopt);
}

}  // namespace
}  // namespace tolvek
