#pragma once

// One outcome that whoever produces it sets once and that any number of coroutines, on any of the
// server's threads, wait for: each waiter wakes as the outcome is set, without looking again and
// again (a waiter that looked every few milliseconds answered up to that much later).
#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/http/async.hpp"

namespace tolvek {

template <typename T>
class SharedOutcome {
 public:
  /// Sets the outcome, once: a later call changes nothing. Wakes every waiter.
  void set(T value) {
    std::vector<std::shared_ptr<Wake>> woken;
    {
      std::lock_guard lock(mutex_);
      if (value_) return;
      value_ = std::move(value);
      woken.swap(waiters_);
    }
    for (const auto& wake : woken) wake->try_send(boost::system::error_code());
  }

  /// The outcome, when it is set.
  std::optional<T> peek() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

  /// Waits until the outcome is set and returns a copy of it; nullopt when the waiting coroutine
  /// was cancelled first (its client left), which leaves the outcome to the other waiters.
  Async<std::optional<T>> wait() {
    const auto executor = co_await boost::asio::this_coro::executor;
    auto wake = std::make_shared<Wake>(executor, 1);
    {
      std::lock_guard lock(mutex_);
      if (value_) co_return *value_;
      waiters_.push_back(wake);
    }
    const auto [ec] = co_await wake->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    std::lock_guard lock(mutex_);
    if (ec && !value_) {
      std::erase(waiters_, wake);
      co_return std::nullopt;
    }
    co_return *value_;
  }

 private:
  using Wake = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  mutable std::mutex mutex_;
  std::optional<T> value_;
  std::vector<std::shared_ptr<Wake>> waiters_;
};

}  // namespace tolvek
