#include "server/live/burst_coalescer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace tolvek {
namespace {

using namespace std::chrono_literals;

// The messages a coalescer sent, and a wait for a given number of them.
class Sent {
 public:
  std::function<void(std::string)> sender() {
    return [this](std::string message) {
      std::lock_guard lock(mutex_);
      messages_.push_back(std::move(message));
      changed_.notify_all();
    };
  }
  std::vector<std::string> after(std::chrono::milliseconds wait) {
    std::this_thread::sleep_for(wait);
    std::lock_guard lock(mutex_);
    return messages_;
  }
  std::vector<std::string> now() { return after(0ms); }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> messages_;
};

const std::string kReload(kBurstReloadMessage);

TEST(BurstCoalescer, ABurstPastTheLimitBecomesOneReloadOnceItIsQuiet) {
  Sent sent;
  BurstCoalescer coalescer(sent.sender(), {}, {.limit = 3, .window = 1000ms, .quiet = 150ms, .longest_hold = 10s});
  for (int i = 0; i < 1000; ++i) coalescer.publish(std::to_string(i));
  // The first messages go out at once; the rest of the burst waits for its end.
  EXPECT_EQ(sent.now(), (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(sent.after(600ms), (std::vector<std::string>{"0", "1", "2", kReload}));
  // After the burst, a single change is passed on as it comes.
  coalescer.publish("after");
  EXPECT_EQ(sent.now().back(), "after");
  EXPECT_EQ(sent.now().size(), 5u);
}

// Clients that take each message as it comes get every one, however fast they come; the burst
// starts once the slowest has `limit` waiting.
TEST(BurstCoalescer, AFastRunIsPassedOnWhileClientsKeepUp) {
  Sent sent;
  std::atomic<std::size_t> waiting = 0;
  BurstCoalescer coalescer(sent.sender(), [&waiting] { return waiting.load(); },
                           {.limit = 3, .window = 10s, .quiet = 150ms, .longest_hold = 10s});
  std::vector<std::string> expected;
  for (int i = 0; i < 100; ++i) {
    coalescer.publish(std::to_string(i));
    expected.push_back(std::to_string(i));
  }
  EXPECT_EQ(sent.now(), expected);
  waiting = 3;
  coalescer.publish("held");
  coalescer.publish("held too");
  expected.push_back(kReload);
  EXPECT_EQ(sent.after(600ms), expected);
}

TEST(BurstCoalescer, ChangesSpreadOverTimeArePassedOnOneByOne) {
  Sent sent;
  BurstCoalescer coalescer(sent.sender(), {}, {.limit = 2, .window = 20ms, .quiet = 20ms, .longest_hold = 10s});
  std::vector<std::string> expected;
  for (int i = 0; i < 8; ++i) {
    coalescer.publish(std::to_string(i));
    expected.push_back(std::to_string(i));
    std::this_thread::sleep_for(30ms);
  }
  EXPECT_EQ(sent.now(), expected);
}

TEST(BurstCoalescer, ABurstThatNeverPausesStillReloadsEveryLongestHold) {
  Sent sent;
  BurstCoalescer coalescer(sent.sender(), {}, {.limit = 1, .window = 10s, .quiet = 10s, .longest_hold = 100ms});
  for (int i = 0; i < 50; ++i) {
    coalescer.publish(std::to_string(i));
    std::this_thread::sleep_for(10ms);
  }
  const auto messages = sent.now();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.front(), "0");
  const auto reloads = std::count(messages.begin(), messages.end(), kReload);
  EXPECT_GE(reloads, 2);
  EXPECT_EQ(reloads + 1, static_cast<long>(messages.size())) << "nothing but reloads after the first";
}

}  // namespace
}  // namespace tolvek
