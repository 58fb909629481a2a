/*
 * Limits the rate of hot-reload messages. publish passes messages straight to send until a burst
 * begins, then only marks a reload as held. A background thread sends that held reload once the
 * burst goes quiet or has been held for longest_hold. Both sides change the shared state only
 * under mutex_, so send is never called from two threads at once.
 */
#include "server/live/burst_coalescer.hpp"

#include <algorithm>

namespace tolvek {

BurstCoalescer::BurstCoalescer(std::function<void(std::string)> send, std::function<std::size_t()> backlog,
                               BurstTiming timing)
    : send_(std::move(send)), backlog_(std::move(backlog)), timing_(timing), thread_([this] { run(); }) {}

BurstCoalescer::~BurstCoalescer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void BurstCoalescer::publish(std::string message) {
  std::lock_guard lock(mutex_);
  const auto now = Clock::now();
  if (in_burst_ && now - last_ >= timing_.quiet) {
    // The burst ended and the timer thread has not sent its reload yet: send it first, so that
    // it stays ahead of this message.
    if (held_) send_held();
    in_burst_ = false;
    recent_.clear();
  }
  last_ = now;
  if (!in_burst_) {
    while (!recent_.empty() && now - recent_.front() >= timing_.window) recent_.pop_front();
    // With limit 32, a 33rd message arriving within window of the earliest of the last 32 sent
    // counts as fast.
    const bool fast = recent_.size() >= timing_.limit;
    if (!fast || (backlog_ && backlog_() < timing_.limit)) {
      // Dropping the oldest time keeps recent_ at no more than limit entries.
      if (fast) recent_.pop_front();
      recent_.push_back(now);
      send_(std::move(message));
      return;
    }
    // The message itself is dropped from here on; the held reload stands for it.
    in_burst_ = true;
  }
  if (!held_) {
    held_ = true;
    held_since_ = now;
    // Wakes the thread so that it computes a due time for the new hold.
    wake_.notify_all();
  }
}

void BurstCoalescer::send_held() {
  held_ = false;
  send_(std::string(kBurstReloadMessage));
}

void BurstCoalescer::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (!held_) {
      wake_.wait(lock);
      continue;
    }
    const auto quiet_at = last_ + timing_.quiet;
    // With the defaults, a hold that began at 0 ms while messages keep arriving every 50 ms falls
    // due at 1000 ms, because quiet_at keeps moving later.
    const auto due = std::min(quiet_at, held_since_ + timing_.longest_hold);
    if (Clock::now() < due) {
      wake_.wait_until(lock, due);
      continue;
    }
    send_held();
    // If messages are still arriving after a longest_hold send, the burst goes on, and the next
    // publish holds a reload again.
    if (Clock::now() >= quiet_at) {
      in_burst_ = false;
      recent_.clear();
    }
  }
}

}  // namespace tolvek
