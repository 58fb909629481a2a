// Child processes without fork hooks: started by `spawn` with close-on-exec pipes, awaited
// through Asio (pipes read as they fill, the exit seen through a pidfd). Forking inside a
// threaded io_context, with the io_context's fork hooks, is what makes the usual process
// libraries deadlock under load.

// GCC 12 mistakes the frame allocator of Asio coroutines for a new/free mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "server/process/process_runner.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/process/process_guardian.hpp"
#include "server/process/spawn.hpp"
#include "support/unique_fd.hpp"

namespace tolvek {
namespace {

namespace asio = boost::asio;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The waiting line for child-process slots of one io_context. Waiters are coroutines suspended
// on a stored completion handler, so waiting never holds a worker thread; the line is bounded,
// and a call finding it full is turned away at once rather than waiting without end.
class ProcessGate final : public asio::execution_context::service {
 public:
  using key_type = ProcessGate;
  static inline asio::execution_context::id id;

  explicit ProcessGate(asio::execution_context& context)
      : service(context), limit_(std::max(1u, std::thread::hardware_concurrency())) {}

  void set_limit(std::size_t limit) {
    std::vector<std::function<void(bool)>> admitted;
    {
      std::lock_guard lock(mutex_);
      limit_ = std::max<std::size_t>(1, limit);
      while (in_use_ < limit_ && !waiters_.empty()) {
        ++in_use_;
        admitted.push_back(std::move(waiters_.front()));
        waiters_.pop_front();
      }
    }
    for (auto& resume : admitted) resume(true);
  }

  void set_waiting_limit(std::size_t waiting) {
    std::lock_guard lock(mutex_);
    waiting_limit_ = waiting;
  }

  // Completes with true once a slot is held, or at once with false when the line is full.
  template <typename Token>
  auto async_acquire(Token&& token) {
    return asio::async_initiate<Token, void(bool)>(
        [this](auto handler) {
          auto shared = std::make_shared<decltype(handler)>(std::move(handler));
          std::function<void(bool)> resume = [shared](bool admitted) {
            auto executor = asio::get_associated_executor(*shared);
            asio::post(executor, [shared, admitted] { std::move (*shared)(admitted); });
          };
          std::optional<bool> answer;
          {
            std::lock_guard lock(mutex_);
            if (in_use_ < limit_) {
              ++in_use_;
              answer = true;
            } else if (waiters_.size() >= waiting_limit_) {
              answer = false;
            } else {
              waiters_.push_back(std::move(resume));
            }
          }
          if (answer) resume(*answer);
        },
        token);
  }

  // Hands the slot to the first waiter, if any, else frees it.
  void release() {
    std::function<void(bool)> next;
    {
      std::lock_guard lock(mutex_);
      if (!waiters_.empty() && !shut_down_) {
        next = std::move(waiters_.front());
        waiters_.pop_front();
      } else if (in_use_ > 0) {
        --in_use_;
      }
    }
    if (next) next(true);
  }

 private:
  void shutdown() override {
    std::deque<std::function<void(bool)>> dropped;
    std::lock_guard lock(mutex_);
    shut_down_ = true;
    dropped.swap(waiters_);  // destroys the suspended waiters without resuming them
  }

  std::mutex mutex_;
  std::size_t limit_;
  std::size_t waiting_limit_ = kDefaultWaitingLimit;
  std::size_t in_use_ = 0;
  bool shut_down_ = false;
  std::deque<std::function<void(bool)>> waiters_;
};

class GateSlot {
 public:
  explicit GateSlot(ProcessGate& gate) : gate_(gate) {}
  ~GateSlot() { gate_.release(); }
  GateSlot(const GateSlot&) = delete;
  GateSlot& operator=(const GateSlot&) = delete;

 private:
  ProcessGate& gate_;
};

// The process groups of every running child, so that a server ending on a signal can end them.
struct ChildRegistry {
  std::mutex mutex;
  std::set<pid_t> groups;
};

ChildRegistry& child_registry() {
  static ChildRegistry registry;
  return registry;
}

// Owns one started child: whatever ends the run (completion, failure, cancellation, the
// awaiting coroutine being destroyed), the child's group is killed and the child reaped here.
class OwnedChild {
 public:
  explicit OwnedChild(pid_t pid) : pid_(pid) {
    std::lock_guard lock(child_registry().mutex);
    child_registry().groups.insert(pid_);
  }
  OwnedChild(const OwnedChild&) = delete;
  OwnedChild& operator=(const OwnedChild&) = delete;
  ~OwnedChild() { reap(); }

  pid_t pid() const { return pid_; }
  void kill_group() const { ::kill(-pid_, SIGKILL); }

  // Kills what is left of the group and waits for the child; returns its wait status. The
  // group is killed before the reap, while the zombie still holds the group's id, so the
  // signal can never reach an unrelated process that reused the number.
  int reap() {
    if (reaped_) return status_;
    kill_group();
    release_process_group(pid_);
    while (waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    forget_own_child(pid_);
    reaped_ = true;
    std::lock_guard lock(child_registry().mutex);
    child_registry().groups.erase(pid_);
    return status_;
  }

 private:
  pid_t pid_;
  bool reaped_ = false;
  int status_ = 0;
};

struct Child {
  std::unique_ptr<OwnedChild> owner;
  UniqueFd out;
  UniqueFd err;
};

std::expected<Child, std::error_code> spawn_child(const ProcessCommand& command) {
  auto environment = child_environment(command.env, true);
  if (!environment) return std::unexpected(environment.error());
  auto out = make_pipe();
  if (!out) return std::unexpected(out.error());
  auto err = make_pipe();
  if (!err) return std::unexpected(err.error());
  // A group of its own, so that a deadline, a limit or the end of the run reaches the
  // grandchildren holding our pipes too; and death with the server, even on SIGKILL.
  const SpawnPlan plan{command.program, command.args,  std::move(*environment), command.working_dir,
                       {-1, out->write.get(), err->write.get()}, true, true};
  const auto pid = spawn(plan);
  if (!pid) return std::unexpected(pid.error());
  return Child{std::make_unique<OwnedChild>(*pid), std::move(out->read), std::move(err->read)};
}

// What ended a run early, first cause wins.
struct RunState {
  std::optional<ProcessError> stopped;
  OwnedChild* child = nullptr;

  void stop(ProcessError why) {
    if (!stopped) stopped = why;
    child->kill_group();
  }
};

// Reads `pipe` to its end into `into`; past `limit` bytes the run is stopped with `over` and the
// rest is drained unread, so that the end of the read still means every writer is gone.
asio::awaitable<void> read_bounded(asio::readable_pipe& pipe, std::string& into, std::size_t limit,
                                   ProcessError over, RunState& state) {
  std::array<char, 16384> chunk;
  bool over_limit = false;
  for (;;) {
    const auto [ec, n] = co_await pipe.async_read_some(asio::buffer(chunk), use_tuple);
    if (!over_limit && into.size() + n > limit) {
      into.append(chunk.data(), limit - into.size());
      over_limit = true;
      state.stop(over);
    } else if (!over_limit) {
      into.append(chunk.data(), n);
    }
    if (ec) co_return;  // end of file, or the pipe failed: what was read is what there is
  }
}

// Waits until the child has exited (not yet reaped), then kills what it left in its group, so
// that a grandchild holding our pipes cannot keep the reads open.
asio::awaitable<void> await_exit(asio::posix::stream_descriptor& exit_watch, RunState& state) {
  if (!exit_watch.is_open()) co_return;
  const auto [ec] = co_await exit_watch.async_wait(asio::posix::descriptor_base::wait_read, use_tuple);
  if (!ec) state.child->kill_group();
}

std::optional<int> exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return std::nullopt;
}

asio::awaitable<void> collect(Child& child, const ProcessCommand& command, RunState& state, ProcessResult& result) {
  auto executor = co_await asio::this_coro::executor;
  asio::readable_pipe out(executor, child.out.release());
  asio::readable_pipe err(executor, child.err.release());
  // The pidfd becomes readable when the child exits; without one (older kernels) the reads
  // end at EOF and the reap waits.
  asio::posix::stream_descriptor exit_watch(executor);
  if (const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, child.owner->pid(), 0)); pidfd >= 0) {
    exit_watch.assign(pidfd);
  }
  using namespace asio::experimental::awaitable_operators;
  co_await (read_bounded(out, result.out, command.stdout_limit, ProcessError::stdout_too_large, state) &&
            read_bounded(err, result.err, command.stderr_limit, ProcessError::stderr_too_large, state) &&
            await_exit(exit_watch, state));
}

// Stops the run once `deadline` has passed, then gives the killed group a moment to go, so that
// the reads end at EOF (every writer dead) rather than being cut off; a process that left the
// group holding our pipes is cut off after that moment. Ends early (cancelled) when the child
// finished first.
asio::awaitable<void> stop_after(std::chrono::milliseconds deadline, RunState& state) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  if (const auto [ec] = co_await timer.async_wait(use_tuple); ec) co_return;
  state.stop(ProcessError::timed_out);
  timer.expires_after(std::chrono::seconds(1));
  co_await timer.async_wait(use_tuple);
}

std::optional<std::size_t> positive_number(std::string_view text) {
  std::size_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value == 0) return std::nullopt;
  return value;
}

class ProcessErrorCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "process"; }
  std::string message(int value) const override {
    switch (static_cast<ProcessError>(value)) {
      case ProcessError::timed_out: return "timed out";
      case ProcessError::stdout_too_large: return "standard output too large";
      case ProcessError::stderr_too_large: return "standard error too large";
      case ProcessError::busy: return "too many processes waiting";
    }
    return "unknown process error";
  }
};

}  // namespace

const std::error_category& process_error_category() {
  static const ProcessErrorCategory category;
  return category;
}

std::error_code make_error_code(ProcessError error) { return {static_cast<int>(error), process_error_category()}; }

Async<std::expected<ProcessResult, std::error_code>> run_process(ProcessCommand command) {
  auto executor = co_await asio::this_coro::executor;
  auto& gate = asio::use_service<ProcessGate>(asio::query(executor, asio::execution::context));
  if (!co_await gate.async_acquire(asio::use_awaitable)) co_return std::unexpected(make_error_code(ProcessError::busy));
  GateSlot slot(gate);

  auto child = spawn_child(command);
  if (!child) co_return std::unexpected(child.error());

  ProcessResult result;
  RunState state{std::nullopt, child->owner.get()};
  if (command.deadline) {
    using namespace asio::experimental::awaitable_operators;
    co_await (collect(*child, command, state, result) || stop_after(*command.deadline, state));
  } else {
    co_await collect(*child, command, state, result);
  }
  const int status = child->owner->reap();
  if (state.stopped) co_return std::unexpected(make_error_code(*state.stopped));
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
    co_return std::unexpected(std::make_error_code(std::errc::operation_canceled));
  }
  result.exit_code = exit_code_of(status);
  co_return result;
}

std::expected<ProcessResult, std::error_code> run_process_blocking(ProcessCommand command) {
  asio::io_context context;
  std::optional<std::expected<ProcessResult, std::error_code>> outcome;
  asio::co_spawn(context, run_process(std::move(command)),
                 [&outcome](std::exception_ptr failure, std::expected<ProcessResult, std::error_code> value) {
                   if (failure) std::rethrow_exception(failure);
                   outcome = std::move(value);
                 });
  context.run();
  return std::move(*outcome);
}

void limit_concurrent_processes(boost::asio::execution_context& context, std::size_t limit) {
  asio::use_service<ProcessGate>(context).set_limit(limit);
}

void limit_waiting_processes(boost::asio::execution_context& context, std::size_t waiting) {
  asio::use_service<ProcessGate>(context).set_waiting_limit(waiting);
}

void kill_all_child_processes() {
  std::lock_guard lock(child_registry().mutex);
  for (const pid_t group : child_registry().groups) ::kill(-group, SIGKILL);
}

std::size_t live_child_processes() {
  std::lock_guard lock(child_registry().mutex);
  return child_registry().groups.size();
}

std::expected<std::chrono::milliseconds, std::string> child_deadline_setting() {
  const char* value = std::getenv("TOLVEK_RENDER_TIMEOUT_MS");
  if (value == nullptr) return kDefaultChildDeadline;
  const auto number = positive_number(value);
  if (!number) {
    return std::unexpected(std::string("TOLVEK_RENDER_TIMEOUT_MS must be a whole number of milliseconds above 0, not \"") +
                           value + "\"");
  }
  return std::chrono::milliseconds(*number);
}

std::chrono::milliseconds child_deadline() { return child_deadline_setting().value_or(kDefaultChildDeadline); }

std::expected<std::size_t, std::string> render_concurrency_setting() {
  const char* value = std::getenv("TOLVEK_RENDER_CONCURRENCY");
  if (value == nullptr) return std::max<std::size_t>(1, std::thread::hardware_concurrency());
  const auto number = positive_number(value);
  if (!number) {
    return std::unexpected(std::string("TOLVEK_RENDER_CONCURRENCY must be a whole number above 0, not \"") + value + "\"");
  }
  return *number;
}

}  // namespace tolvek
