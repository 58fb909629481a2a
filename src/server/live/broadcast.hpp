#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tolvek {

/// One receiver of a `Broadcast`: the messages sent since it subscribed, at most `capacity` of
/// them. A receiver that falls further behind is failed (`Lagged`), never silently skipped.
class BroadcastReceiver {
 public:
  enum class Status { Message, Empty, Lagged, Closed };
  struct Received {
    Status status;
    std::string message;  // set for `Message`
  };

  explicit BroadcastReceiver(std::size_t capacity) : capacity_(capacity) {}

  /// The next message, or why there is none: `Empty` (nothing yet), `Lagged` (more than
  /// `capacity` messages were missed; the receiver stays failed), `Closed` (the sender is gone).
  Received try_receive();
  /// True once the receiver has lagged or its sender is gone: no message will come any more.
  bool failed();
  /// How many messages wait to be received.
  std::size_t waiting();
  /// `wake` is called, on the sender's thread and outside any lock, after every message queued
  /// for this receiver and when it lags or closes: the moment to call `try_receive` again.
  void on_ready(std::function<void()> wake);

 private:
  friend class Broadcast;
  void push(const std::string& message);
  void close();
  void notify();

  std::mutex mutex_;
  std::size_t capacity_;
  std::deque<std::string> queue_;
  bool lagged_ = false;
  bool closed_ = false;
  std::function<void()> wake_;
};

/// A broadcast channel of text messages (the hot-reload messages): safe to send from any
/// thread; each receiver gets every message sent after it subscribed, in order.
class Broadcast {
 public:
  explicit Broadcast(std::size_t capacity) : capacity_(capacity) {}
  ~Broadcast();
  Broadcast(const Broadcast&) = delete;
  Broadcast& operator=(const Broadcast&) = delete;

  /// Delivers `message` to every live receiver and returns how many there were; with none the
  /// message is dropped. Receivers are copied under a short lock and fed outside it.
  std::size_t send(const std::string& message);
  /// A new receiver that sees the messages sent from now on.
  std::shared_ptr<BroadcastReceiver> subscribe();
  /// Receivers still alive.
  std::size_t receiver_count();
  /// The most messages waiting at any live receiver (0 with none): how far the slowest is behind.
  std::size_t longest_queue();

 private:
  std::vector<std::shared_ptr<BroadcastReceiver>> live_receivers();  // drops dead ones; lock held

  std::mutex mutex_;
  std::size_t capacity_;
  std::vector<std::weak_ptr<BroadcastReceiver>> receivers_;
};

}  // namespace tolvek
