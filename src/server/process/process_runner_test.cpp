// GCC 12 mistakes the frame allocator of Asio coroutines for a new/free mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "server/process/process_runner.hpp"

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "server/process/test_signals.hpp"
#include "support/test_dir.hpp"
#include "support/walk.hpp"

namespace tolvek {
namespace {

namespace asio = boost::asio;

TEST(RunProcess, CapturesBothStreamsWholeWithEmptyInput) {
  // Larger than a pipe buffer on both streams at once: neither may block the other.
  const auto result = run_process_blocking(ProcessCommand{
      "sh", {"-c", "cat; head -c 300000 /dev/zero | tr '\\0' o; head -c 200000 /dev/zero | tr '\\0' e >&2; exit 7"},
      {}, std::nullopt});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->out, std::string(300000, 'o'));
  EXPECT_EQ(result->err, std::string(200000, 'e'));
  EXPECT_EQ(result->exit_code, 7);
}

TEST(RunProcess, RunsInTheGivenDirectoryWithMergedEnvironment) {
  TestDir dir;
  setenv("TOLVEK_RUNNER_TEST", "server", 1);
  const auto result = run_process_blocking(ProcessCommand{
      "sh", {"-c", "pwd; echo \"$TOLVEK_RUNNER_TEST $EXTRA\""}, {{"TOLVEK_RUNNER_TEST", "child"}, {"EXTRA", "x"}},
      dir.path()});
  unsetenv("TOLVEK_RUNNER_TEST");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->out, std::filesystem::canonical(dir.path()).string() + "\nchild x\n");
  EXPECT_TRUE(result->succeeded());
}

TEST(RunProcess, RefusesNulBytesInsteadOfTruncating) {
  const auto result = run_process_blocking(ProcessCommand{"sh", {std::string("-c\0x", 4)}, {}, std::nullopt});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), std::make_error_code(std::errc::invalid_argument));
}

// Regression: a renderer kept the signals ignored in the thread that started it (as `nohup`
// leaves SIGHUP). It starts with none ignored or blocked, leading a group of its own.
TEST(RunProcess, ChildDoesNotInheritTheServersIgnoredSignals) {
  test_signals::ServerLikeSignals server_like;
  const auto result = run_process_blocking(ProcessCommand{"sh", {"-c", test_signals::kProbeScript}, {}, std::nullopt});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->out, test_signals::clean_probe(true));
}

// Five children on one worker thread with a limit of two: never more than two run at once,
// and the thread stays free for other work (the timer keeps ticking) while they run.
TEST(RunProcess, BoundsConcurrentChildrenWithoutBlockingTheThread) {
  TestDir dir;
  // Each child marks itself running, waits so that overlapping children see each other,
  // records how many were running, and unmarks itself before exiting.
  const std::string script =
      "touch \"$0/running.$$\"; sleep 0.15; ls \"$0\" | grep -c running >> \"$0/../counts\"; "
      "sleep 0.15; rm \"$0/running.$$\"";
  std::filesystem::create_directories(dir.path() / "marks");

  asio::io_context context;
  limit_concurrent_processes(context, 2);
  const ProcessCommand command{"sh", {"-c", script, (dir.path() / "marks").string()}, {}, std::nullopt};
  std::atomic<int> finished = 0;
  std::atomic<int> failures = 0;
  for (int i = 0; i < 5; ++i) {
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
          auto result = co_await run_process(command);
          if (!result || !result->succeeded()) ++failures;
          ++finished;
        },
        asio::detached);
  }
  int ticks = 0;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        while (finished < 5) {
          timer.expires_after(std::chrono::milliseconds(20));
          co_await timer.async_wait(asio::use_awaitable);
          ++ticks;
        }
      },
      asio::detached);
  const auto start = std::chrono::steady_clock::now();
  context.run();  // this thread is the only worker
  const auto elapsed = std::chrono::steady_clock::now() - start;

  EXPECT_EQ(failures, 0);
  std::ifstream counts(dir.path() / "counts");
  int most = 0;
  for (int count; counts >> count;) most = std::max(most, count);
  EXPECT_EQ(most, 2);
  // Three rounds of about 0.3 s each: the limit holds; all at once would take one round.
  EXPECT_GE(elapsed, std::chrono::milliseconds(850));
  EXPECT_GE(ticks, 20);
}

// State letter of a process from /proc ('Z' for a zombie), or nothing once it is gone.
std::optional<char> process_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string skip;
  char state = 0;
  if (!(stat >> skip >> skip >> state)) return std::nullopt;
  return state;
}

// A child that outlives its deadline, and the grandchild it left holding the output pipe, are
// both killed; the child is reaped before the failure returns, so no zombie stays behind.
TEST(RunProcess, DeadlineKillsTheChildAndWhatItStartedThenReaps) {
  TestDir dir;
  const auto pids = dir.path() / "pids";
  ProcessCommand command{"sh", {"-c", "sleep 30 & echo $$ $! > \"$0\"; wait", pids.string()}, {}, std::nullopt};
  command.deadline = std::chrono::milliseconds(300);
  const auto start = std::chrono::steady_clock::now();
  const auto result = run_process_blocking(command);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), make_error_code(ProcessError::timed_out));
  EXPECT_LT(elapsed, std::chrono::seconds(10));

  pid_t child = 0, grandchild = 0;
  std::ifstream(pids) >> child >> grandchild;
  ASSERT_GT(child, 0);
  EXPECT_EQ(::kill(child, 0), -1);  // reaped: the pid no longer names a process of ours
  // SIGKILL was sent before the call returned; the kernel may take a moment to carry it out.
  auto grandchild_state = process_state(grandchild);
  for (int wait = 0; wait < 200 && grandchild_state && *grandchild_state != 'Z'; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    grandchild_state = process_state(grandchild);
  }
  EXPECT_TRUE(!grandchild_state || *grandchild_state == 'Z') << *grandchild_state;
}

TEST(RunProcess, ChildFinishingBeforeItsDeadlineIsReportedAsUsual) {
  ProcessCommand command{"sh", {"-c", "echo done; exit 3"}, {}, std::nullopt};
  command.deadline = std::chrono::seconds(10);
  const auto start = std::chrono::steady_clock::now();
  const auto result = run_process_blocking(command);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->out, "done\n");
  EXPECT_EQ(result->exit_code, 3);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));  // the timer is cancelled
}

// Descriptors are made close-on-exec everywhere, or a child spawned by one thread inherits what
// another thread holds at that moment: here, the directory descriptors of a walk in progress.
TEST(RunProcess, ChildrenHoldOnlyTheirStandardStreamsWhileAWalkRuns) {
  TestDir dir;
  std::filesystem::path deep = "tree";
  for (int i = 0; i < 24; ++i) deep /= "d" + std::to_string(i);
  dir.write(deep / "leaf.txt", "x");
  std::atomic<bool> walking = true;
  std::thread walker([&] {
    while (walking) walk_directories(dir.path(), [](const auto&, const auto&, const auto&) {});
  });
  // 0-2, and whatever the test itself inherited without close-on-exec from the one who started it.
  std::set<std::string> expected;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const std::string name = entry.path().filename().string();
    const int flags = fcntl(std::stoi(name), F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) expected.insert(name);
  }
  std::string leaked;
  for (int i = 0; i < 40 && leaked.empty(); ++i) {
    const auto result = run_process_blocking(ProcessCommand{"sh", {"-c", "ls /proc/$$/fd"}, {}, std::nullopt});
    ASSERT_TRUE(result);
    std::istringstream names(result->out);
    for (std::string name; names >> name;) {
      if (!expected.contains(name)) leaked += name + " ";
    }
  }
  walking = false;
  walker.join();
  EXPECT_EQ(leaked, "");
}

}  // namespace
}  // namespace tolvek
