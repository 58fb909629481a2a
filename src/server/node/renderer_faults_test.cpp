// Faulty renderers against the real bridge: each row is a fake renderer misbehaving in one way,
// followed by a good run and a count of the processes it started. A fault may fail its own
// request, never the next one, and never leave a process behind.

// GCC 12 mistakes the frame allocator of Asio coroutines for a new/free mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "server/process/process_runner.hpp"
#include "server/node/renderer.hpp"
#include "server/node/renderer_record.hpp"
#include "server/node/test_env.hpp"

namespace tolvek {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using test_env::run_blocking;
using test_env::ScopedEnv;

// Processes whose environment carries `mark`, wherever they were re-parented to: the fake
// renderers and everything they started inherit it.
int processes_marked(const std::string& mark) {
  const std::string needle = "TOLVEK_FAULT_MARK=" + mark;
  int count = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream environ(entry.path() / "environ", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(environ)), std::istreambuf_iterator<char>());
    // A zombie has an empty environment; a process being reaped is not left behind.
    if (text.find(needle + '\0') != std::string::npos) ++count;
  }
  return count;
}

// A process killed outright takes a moment to go, and the kernel does not wait for it on our
// behalf when it is not our own child (a grandchild): true once none is left, within 3 s.
bool none_left(const std::string& mark) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (processes_marked(mark) != 0) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

RendererCommand fake_renderer(const std::string& script, const std::string& mark) {
  return RendererCommand{"sh", {"-c", script}, {{"TOLVEK_FAULT_MARK", mark}}};
}

struct FaultCase {
  const char* name;
  const char* script;
  const char* error;   // the whole error text, or null when the run itself succeeds
  const char* stdout;  // for runs that succeed
};

TEST(RendererFaults, EachFaultFailsAloneAndLeavesNoProcess) {
  const FaultCase cases[] = {
      // Never exits: stopped at the deadline, with a message that says after how long.
      {"hangs", "sleep 30",
       "Node for React SSR timed out after 400 ms and was stopped (TOLVEK_RENDER_TIMEOUT_MS sets the limit)", nullptr},
      // A grandchild holding the pipes must not keep the run open until the deadline either.
      {"hangs with a grandchild", "sleep 30 & sleep 30",
       "Node for React SSR timed out after 400 ms and was stopped (TOLVEK_RENDER_TIMEOUT_MS sets the limit)", nullptr},
      // Output without end: stopped at the bound instead of filling the server's memory.
      {"floods stdout", "yes", "Node for React SSR wrote more than 16 MiB to standard output and was stopped", nullptr},
      {"floods stderr", "yes >&2", "Node for React SSR wrote more than 1 MiB to standard error and was stopped", nullptr},
      // The bridge reports the death; the caller's own rules turn it into a failure.
      {"dies by signal", "echo '{\"ok\":true}'; kill -9 $$", nullptr, "{\"ok\":true}\n"},
      // Finished, but a grandchild still holds standard output: the run ends at the child's
      // exit (not at the deadline) and the grandchild dies with it.
      {"leaves a grandchild", "sleep 30 & echo done", nullptr, "done\n"},
      {"leaves a detached grandchild", "sleep 30 >/dev/null 2>&1 & echo done", nullptr, "done\n"},
      {"exits before reading", "exit 0", nullptr, ""},
  };
  for (const FaultCase& row : cases) {
    SCOPED_TRACE(row.name);
    // A short deadline for the rows that hang; a long one for the others, so that on a busy
    // machine a flood still meets its bound before the clock.
    const bool hangs = row.error != nullptr && std::string_view(row.error).find("timed out") != std::string_view::npos;
    ScopedEnv deadline("TOLVEK_RENDER_TIMEOUT_MS", hangs ? "400" : "20000");
    const std::string mark = std::string("faults-") + std::to_string(getpid()) + "-" + row.name;
    const auto start = std::chrono::steady_clock::now();
    const auto output =
        run_blocking(run_renderer(fake_renderer(row.script, mark), "Failed to start Node for React SSR"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    if (row.error != nullptr) {
      ASSERT_FALSE(output);
      EXPECT_EQ(output.error().text(), row.error);
    } else {
      ASSERT_TRUE(output) << output.error().text();
      EXPECT_EQ(output->stdout_text, row.stdout);
    }

    const auto good = run_blocking(run_renderer(fake_renderer("echo good", mark), "Failed to start Node for React SSR"));
    ASSERT_TRUE(good) << good.error().text();
    EXPECT_EQ(good->stdout_text, "good\n");
    EXPECT_TRUE(good->exited_successfully());
    EXPECT_TRUE(none_left(mark)) << processes_marked(mark) << " left";
    EXPECT_EQ(live_child_processes(), 0u);
  }
}

// A request abandoned while its renderer runs (the client went away, the server stopped):
// cancelling the wait, or destroying the coroutine outright, kills and reaps the child.
TEST(RendererFaults, AbandonedRunsKillAndReapTheirChildren) {
  const std::string mark = "abandoned-" + std::to_string(getpid());
  const ProcessCommand hang{"sh", {"-c", "sleep 30 & sleep 30"}, {{"TOLVEK_FAULT_MARK", mark}}, std::nullopt};
  {
    asio::io_context context;
    std::optional<std::expected<ProcessResult, std::error_code>> outcome;
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
          using namespace asio::experimental::awaitable_operators;
          asio::steady_timer give_up(co_await asio::this_coro::executor, std::chrono::milliseconds(200));
          auto first = co_await (run_process(hang) || give_up.async_wait(asio::use_awaitable));
          if (first.index() == 0) outcome = std::get<0>(std::move(first));
        },
        asio::detached);
    const auto start = std::chrono::steady_clock::now();
    context.run();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_FALSE(outcome);  // the timer won; the run was cancelled, not finished
  }
  EXPECT_TRUE(none_left(mark)) << processes_marked(mark) << " left";
  {
    asio::io_context context;
    asio::co_spawn(context, run_process(hang), asio::detached);
    context.run_for(std::chrono::milliseconds(200));
    EXPECT_EQ(live_child_processes(), 1u);
  }  // the suspended coroutine is destroyed with its io_context
  EXPECT_EQ(live_child_processes(), 0u);
  EXPECT_TRUE(none_left(mark)) << processes_marked(mark) << " left";
}

// The waiting line is bounded: with one slot and room for one waiter, a third run is turned
// away at once with `busy` (the server answers it 503) while the first two complete.
TEST(RendererFaults, FullWaitingLineTurnsRunsAwayAtOnce) {
  asio::io_context context;
  limit_concurrent_processes(context, 1);
  limit_waiting_processes(context, 1);
  const ProcessCommand slow{"sh", {"-c", "sleep 0.3; echo done"}, {}, std::nullopt};
  std::vector<std::expected<ProcessResult, std::error_code>> results;
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(context, run_process(slow), [&](std::exception_ptr, auto result) { results.push_back(result); });
  }
  context.run();
  ASSERT_EQ(results.size(), 3u);
  ASSERT_FALSE(results[0]);  // the third call finished first: it never waited
  EXPECT_EQ(results[0].error(), make_error_code(ProcessError::busy));
  EXPECT_EQ(results[0].error().message(), "too many processes waiting");
  ASSERT_TRUE(results[1] && results[2]);
  EXPECT_EQ(results[1]->out, "done\n");

  const auto busy = TolvekError::io_error("Too many requests are waiting for a renderer; try again shortly",
                                          make_error_code(ProcessError::busy));
  EXPECT_TRUE(is_renderer_busy(busy));
  EXPECT_FALSE(is_renderer_busy(TolvekError::message("Too many requests are waiting for a renderer")));
}

// A renderer that logged megabytes before failing: the error page quotes the end of each stream,
// where the failure is, cut at a character boundary (the cut lands inside a two-byte "é").
TEST(RendererFaults, InvalidOutputQuotesOnlyTheEndOfLongStreams) {
  const std::string tail = "\xC3\xA9" + std::string(kQuotedOutputLimit - 2, 'e') + "!";
  const RendererOutput output{"log", "\xC3\xA9" + std::string(100, 'x') + tail, 1};
  const auto error = invalid_renderer_output("React SSR returned invalid renderer output", "expected value",
                                             output);
  EXPECT_EQ(error.text(), "React SSR returned invalid renderer output: expected value\nstdout:\nlog\nstderr:\n[104 "
                          "earlier bytes left out]\n" + tail.substr(2));
}

}  // namespace
}  // namespace tolvek
