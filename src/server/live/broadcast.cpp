/*
 * Fans text messages out to bounded per-receiver queues. Broadcast keeps only weak pointers, so a
 * receiver its owner drops is pruned on the next send, count or destruction. Each receiver guards
 * its own queue, flags and wake callback with its own mutex. The sender copies the live list under
 * the channel lock and pushes into each receiver outside it.
 */
#include "server/live/broadcast.hpp"

#include <algorithm>

namespace tolvek {

BroadcastReceiver::Received BroadcastReceiver::try_receive() {
  std::lock_guard lock(mutex_);
  // Lagged is reported before the queue is looked at. A closed receiver still hands out its queued
  // messages before it reports Closed.
  if (lagged_) return {Status::Lagged, {}};
  if (!queue_.empty()) {
    Received next{Status::Message, std::move(queue_.front())};
    queue_.pop_front();
    return next;
  }
  return {closed_ ? Status::Closed : Status::Empty, {}};
}

bool BroadcastReceiver::failed() {
  std::lock_guard lock(mutex_);
  return lagged_ || closed_;
}

std::size_t BroadcastReceiver::waiting() {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void BroadcastReceiver::on_ready(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  wake_ = std::move(wake);
}

void BroadcastReceiver::push(const std::string& message) {
  {
    std::lock_guard lock(mutex_);
    if (lagged_ || closed_) return;
    // With capacity 4, a fifth push into a full queue fails the receiver and discards the four
    // waiting messages.
    if (queue_.size() >= capacity_) {
      lagged_ = true;
      queue_.clear();
    } else {
      queue_.push_back(message);
    }
  }
  // Runs after the lock is released because notify takes the same mutex, and the callback may call
  // try_receive. A push to an already failed receiver returns before reaching this point, so it
  // wakes nobody.
  notify();
}

void BroadcastReceiver::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  notify();
}

void BroadcastReceiver::notify() {
  // The callback is copied under the lock and run outside it, so it can reenter the receiver
  // without deadlock and on_ready can replace it meanwhile.
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    wake = wake_;
  }
  if (wake) wake();
}

Broadcast::~Broadcast() {
  std::vector<std::shared_ptr<BroadcastReceiver>> receivers;
  {
    std::lock_guard lock(mutex_);
    receivers = live_receivers();
  }
  // Receivers are closed outside the channel lock; any that outlive the channel report Closed once
  // their queue is drained.
  for (auto& receiver : receivers) receiver->close();
}

std::vector<std::shared_ptr<BroadcastReceiver>> Broadcast::live_receivers() {
  std::vector<std::shared_ptr<BroadcastReceiver>> live;
  // Expired entries are removed in the same pass that collects the live ones.
  std::erase_if(receivers_, [&live](const std::weak_ptr<BroadcastReceiver>& weak) {
    auto receiver = weak.lock();
    if (!receiver) return true;
    live.push_back(std::move(receiver));
    return false;
  });
  return live;
}

std::size_t Broadcast::send(const std::string& message) {
  std::vector<std::shared_ptr<BroadcastReceiver>> receivers;
  {
    std::lock_guard lock(mutex_);
    receivers = live_receivers();
  }
  for (auto& receiver : receivers) receiver->push(message);
  // Counts every receiver alive at the copy, including failed ones that ignored the message.
  return receivers.size();
}

std::shared_ptr<BroadcastReceiver> Broadcast::subscribe() {
  auto receiver = std::make_shared<BroadcastReceiver>(capacity_);
  std::lock_guard lock(mutex_);
  receivers_.push_back(receiver);
  return receiver;
}

std::size_t Broadcast::receiver_count() {
  std::lock_guard lock(mutex_);
  return live_receivers().size();
}

std::size_t Broadcast::longest_queue() {
  std::vector<std::shared_ptr<BroadcastReceiver>> receivers;
  {
    std::lock_guard lock(mutex_);
    receivers = live_receivers();
  }
  std::size_t longest = 0;
  for (auto& receiver : receivers) longest = std::max(longest, receiver->waiting());
  return longest;
}

}  // namespace tolvek
