#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace tolvek {

/// How `BurstCoalescer` tells a burst and how long it holds one back.
struct BurstTiming {
  /// Messages passed on one by one within `window`; one more in that time starts a burst if
  /// some client has this many messages waiting too.
  std::size_t limit = 32;
  std::chrono::milliseconds window{100};
  /// A burst ends once no message has come for this long.
  std::chrono::milliseconds quiet{100};
  /// In a burst that never pauses, the held reload is sent at least this often.
  std::chrono::milliseconds longest_hold{1000};
};

/// Keeps bursts of hot-reload messages (a `git checkout`, an `npm install`, a code generator)
/// within what connected clients can take. Messages are passed on at once, in order, until more
/// than `limit` come within `window` while some client has `limit` messages waiting (`backlog`;
/// clients that keep up get every message, however fast they come, and one client that stopped
/// reading alone does not make a burst); from then on the burst's messages are held back and
/// stand for one "full-reload" message without paths (`kBurstReloadMessage`), sent once the
/// burst has been quiet for `quiet`, so the page reloads after the last change of the burst.
/// A burst that goes on longer gets that message every `longest_hold`. Nothing is lost: a
/// reload shows every held change. Messages go to `send` on the caller's thread or on the
/// coalescer's own, never two at once.
class BurstCoalescer {
 public:
  /// `backlog` tells how many messages the slowest client has waiting; without it every run of
  /// more than `limit` messages within `window` is a burst.
  BurstCoalescer(std::function<void(std::string)> send, std::function<std::size_t()> backlog,
                 BurstTiming timing = {});
  /// Stops the timer thread; a reload still held back is dropped with it.
  ~BurstCoalescer();
  BurstCoalescer(const BurstCoalescer&) = delete;
  BurstCoalescer& operator=(const BurstCoalescer&) = delete;

  /// Passes `message` on, or holds it back as part of a burst.
  void publish(std::string message);

 private:
  using Clock = std::chrono::steady_clock;
  void run();
  void send_held();  // needs `mutex_`

  std::function<void(std::string)> send_;
  std::function<std::size_t()> backlog_;
  BurstTiming timing_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Clock::time_point> recent_;  // times of the last `limit` messages passed on
  bool in_burst_ = false;
  bool held_ = false;
  Clock::time_point last_;        // the last message of the burst
  Clock::time_point held_since_;  // the first message held since the last reload was sent
  bool stopping_ = false;
  std::thread thread_;
};

/// The message that stands for a burst: {"paths":[],"type":"full-reload"}.
inline constexpr std::string_view kBurstReloadMessage = R"({"paths":[],"type":"full-reload"})";

}  // namespace tolvek
