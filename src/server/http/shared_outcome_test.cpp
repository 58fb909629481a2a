/*
 * Exercises SharedOutcome on an io_context run by two threads: eight waiters and one cancelled
 * waiter before the outcome is set, a second set that must change nothing, and a waiter that
 * arrives after the outcome.
 */
#include "server/http/shared_outcome.hpp"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace tolvek {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Waits until `done` holds, at most two seconds.
template <typename Done>
bool eventually(Done done) {
  // Polls every millisecond, then checks once more after the deadline, so a condition that became
  // true at the last moment still counts.
  for (auto until = std::chrono::steady_clock::now() + 2s; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

TEST(SharedOutcome, WakesEveryWaiterOnEveryThreadOnceSetAndKeepsTheFirstOutcome) {
  asio::io_context context;
  // Without the work guard, both run() calls could return while the waiters are suspended with no
  // work queued.
  auto guard = asio::make_work_guard(context);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&context] { context.run(); });

  SharedOutcome<std::string> outcome;
  std::atomic<int> woken = 0;
  std::atomic<int> right = 0;
  std::atomic<int> cancelled_seen = 0;
  constexpr int kWaiters = 8;
  for (int i = 0; i < kWaiters; ++i) {
    asio::co_spawn(context, [&]() -> Async<void> {
      auto got = co_await outcome.wait();
      if (got && *got == "styles") ++right;
      ++woken;
    }, asio::detached);
  }
  // One waiter whose client leaves: it stops waiting with nothing, and the others still wake.
  asio::cancellation_signal leave;
  asio::co_spawn(context, [&]() -> Async<void> {
    auto got = co_await outcome.wait();
    if (!got) ++cancelled_seen;
  }, asio::bind_cancellation_slot(leave.slot(), asio::detached));
  // Gives the waiters time to register; none may wake, since nothing has been set yet.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(woken.load(), 0) << "a waiter woke before the outcome was set";
  // Terminal cancellation ends only that one wait with nullopt; the eight others stay registered.
  asio::post(context, [&leave] { leave.emit(asio::cancellation_type::terminal); });
  ASSERT_TRUE(eventually([&] { return cancelled_seen.load() == 1; }));

  outcome.set("styles");
  outcome.set("later");  // ignored
  ASSERT_TRUE(eventually([&] { return woken.load() == kWaiters; }));
  EXPECT_EQ(right.load(), kWaiters);

  // A waiter that comes after the outcome gets it at once.
  std::atomic<bool> late = false;
  // Here the outcome is already set, so wait returns it from its first check under the lock
  // without registering a waiter.
  asio::co_spawn(context, [&]() -> Async<void> { late = (co_await outcome.wait()) == std::optional<std::string>("styles"); },
                 asio::detached);
  EXPECT_TRUE(eventually([&] { return late.load(); }));
  EXPECT_EQ(outcome.peek(), std::optional<std::string>("styles"));

  // Dropping the guard and stopping the context lets both threads return so they can be joined.
  guard.reset();
  context.stop();
  for (auto& thread : threads) thread.join();
}

}  // namespace
}  // namespace tolvek
