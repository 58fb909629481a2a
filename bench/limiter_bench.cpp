// The action rate limiter under a flood of distinct clients: time per `allow` call and memory
// held, while 100,000 new keys arrive every simulated minute for ten minutes. Goal: under one
// microsecond per call, and keys and memory flat after the first minutes.
// Usage: build/tolvek_limiter_bench
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "server/guard/action_checks.hpp"

namespace {

long resident_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace

int main() {
  using Clock = tolvek::ActionRateLimiter::Clock;
  constexpr int kKeysPerMinute = 100'000;
  Clock::time_point now{};
  tolvek::ActionRateLimiter limiter([&now] { return now; });
  std::printf("minute  keys held  resident MiB  ns per allow()\n");
  for (int minute = 1; minute <= 10; ++minute) {
    std::vector<std::string> keys;
    keys.reserve(kKeysPerMinute);
    for (int client = 0; client < kKeysPerMinute; ++client) {
      keys.push_back("10." + std::to_string(minute) + "." + std::to_string(client) + ":/guestbook:sign");
    }
    const auto start = std::chrono::steady_clock::now();
    for (const std::string& key : keys) {
      now += std::chrono::microseconds(600);  // spread over the minute, as real clients arrive
      limiter.allow(key);
    }
    const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
                      kKeysPerMinute;
    std::printf("%6d  %9zu  %12.1f  %14.0f\n", minute, limiter.key_count(), resident_kib() / 1024.0, ns);
  }
  return 0;
}
