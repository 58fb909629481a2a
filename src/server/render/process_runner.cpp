// Child processes without fork hooks: posix_spawnp with close-on-exec pipes, awaited through
// Asio (pipes read as they fill, the exit seen through a pidfd). Forking inside a threaded
// io_context is what makes the usual process libraries deadlock under load.

// GCC 12 mistakes the frame allocator of Asio coroutines for a new/free mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "server/render/process_runner.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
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

extern char** environ;

namespace tolvek {
namespace {

namespace asio = boost::asio;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The waiting line for child-process slots of one io_context. Waiters are coroutines suspended
// on a stored completion handler, so waiting never holds a worker thread.
class ProcessGate final : public asio::execution_context::service {
 public:
  using key_type = ProcessGate;
  static inline asio::execution_context::id id;

  explicit ProcessGate(asio::execution_context& context)
      : service(context), limit_(std::max(1u, std::thread::hardware_concurrency())) {}

  void set_limit(std::size_t limit) {
    std::vector<std::function<void()>> admitted;
    {
      std::lock_guard lock(mutex_);
      limit_ = std::max<std::size_t>(1, limit);
      while (in_use_ < limit_ && !waiters_.empty()) {
        ++in_use_;
        admitted.push_back(std::move(waiters_.front()));
        waiters_.pop_front();
      }
    }
    for (auto& resume : admitted) resume();
  }

  template <typename Token>
  auto async_acquire(Token&& token) {
    return asio::async_initiate<Token, void()>(
        [this](auto handler) {
          auto shared = std::make_shared<decltype(handler)>(std::move(handler));
          std::function<void()> resume = [shared] {
            auto executor = asio::get_associated_executor(*shared);
            asio::post(executor, [shared] { std::move (*shared)(); });
          };
          bool admitted = false;
          {
            std::lock_guard lock(mutex_);
            if (in_use_ < limit_) {
              ++in_use_;
              admitted = true;
            } else {
              waiters_.push_back(std::move(resume));
            }
          }
          if (admitted) resume();
        },
        token);
  }

  // Hands the slot to the first waiter, if any, else frees it.
  void release() {
    std::function<void()> next;
    {
      std::lock_guard lock(mutex_);
      if (!waiters_.empty() && !shut_down_) {
        next = std::move(waiters_.front());
        waiters_.pop_front();
      } else if (in_use_ > 0) {
        --in_use_;
      }
    }
    if (next) next();
  }

 private:
  void shutdown() override {
    std::deque<std::function<void()>> dropped;
    std::lock_guard lock(mutex_);
    shut_down_ = true;
    dropped.swap(waiters_);  // destroys the suspended waiters without resuming them
  }

  std::mutex mutex_;
  std::size_t limit_;
  std::size_t in_use_ = 0;
  bool shut_down_ = false;
  std::deque<std::function<void()>> waiters_;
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

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    reset();
    fd_ = std::exchange(other.fd_, -1);
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Child {
  pid_t pid = -1;
  Fd out;
  Fd err;
};

std::error_code last_error() { return {errno, std::system_category()}; }

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// The server's environment with `extra` merged over it, as "NAME=value" texts.
std::vector<std::string> merged_environment(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> merged;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string name(text.substr(0, text.find('=')));
    if (!extra.contains(name)) merged.emplace_back(text);
  }
  for (const auto& [name, value] : extra) merged.push_back(name + "=" + value);
  return merged;
}

std::expected<Child, std::error_code> spawn_child(const ProcessCommand& command) {
  if (holds_nul(command.program) || std::ranges::any_of(command.args, holds_nul)) {
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  for (const auto& [name, value] : command.env) {
    if (name.empty() || holds_nul(name) || holds_nul(value) || name.find('=') != std::string::npos) {
      return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    }
  }

  // Close-on-exec on every end: children started at the same time by other threads must not
  // inherit each other's write ends, or their readers would wait for EOF until all had exited.
  int out_pipe[2];
  int err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(last_error());
  Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (pipe2(err_pipe, O_CLOEXEC) != 0) return std::unexpected(last_error());
  Fd err_read(err_pipe[0]), err_write(err_pipe[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);
  if (command.working_dir) posix_spawn_file_actions_addchdir_np(&actions, command.working_dir->c_str());

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t no_signals;
  sigemptyset(&no_signals);
  posix_spawnattr_setsigmask(&attributes, &no_signals);
  short flags = POSIX_SPAWN_SETSIGMASK;
  if (command.deadline) {
    // A group of its own, so that a deadline ends the grandchildren holding our pipes too.
    posix_spawnattr_setpgroup(&attributes, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attributes, flags);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const auto& arg : command.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> environment = merged_environment(command.env);
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, command.program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) return std::unexpected(std::error_code(rc, std::system_category()));
  return Child{pid, std::move(out_read), std::move(err_read)};
}

asio::awaitable<void> read_all(asio::readable_pipe& pipe, std::string& into) {
  std::array<char, 16384> chunk;
  for (;;) {
    const auto [ec, n] = co_await pipe.async_read_some(asio::buffer(chunk), use_tuple);
    into.append(chunk.data(), n);
    if (ec) co_return;  // end of file, or the pipe failed: what was read is what there is
  }
}

std::optional<int> exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return std::nullopt;
}

// Reads both streams to their end and waits until the child has exited (not yet reaped).
// Cancellation is ignored: a deadline kills the children instead, which ends both waits.
asio::awaitable<void> collect(Child& child, Fd& exit_fd, ProcessResult& result) {
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  auto executor = co_await asio::this_coro::executor;
  {
    asio::readable_pipe out(executor, child.out.release());
    asio::readable_pipe err(executor, child.err.release());
    using namespace asio::experimental::awaitable_operators;
    co_await (read_all(out, result.out) && read_all(err, result.err));
  }
  if (exit_fd.get() >= 0) {
    asio::posix::stream_descriptor exit_watch(executor, exit_fd.release());
    co_await exit_watch.async_wait(asio::posix::descriptor_base::wait_read, use_tuple);
  }
}

// Kills the process group `group` once `deadline` has passed; ends early (by an exception the
// caller's operator drops) when cancelled because the child finished first.
asio::awaitable<void> kill_group_after(std::chrono::milliseconds deadline, pid_t group, bool& fired) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
  fired = true;
  ::kill(-group, SIGKILL);
}

}  // namespace

Async<std::expected<ProcessResult, std::error_code>> run_process(ProcessCommand command) {
  auto executor = co_await asio::this_coro::executor;
  auto& gate = asio::use_service<ProcessGate>(asio::query(executor, asio::execution::context));
  co_await gate.async_acquire(asio::use_awaitable);
  GateSlot slot(gate);

  auto child = spawn_child(command);
  if (!child) co_return std::unexpected(child.error());

  // The pidfd becomes readable when the child exits, so the reap below never blocks.
  Fd exit_fd(static_cast<int>(syscall(SYS_pidfd_open, child->pid, 0)));

  ProcessResult result;
  bool timed_out = false;
  if (command.deadline) {
    using namespace asio::experimental::awaitable_operators;
    co_await (collect(*child, exit_fd, result) || kill_group_after(*command.deadline, child->pid, timed_out));
  } else {
    co_await collect(*child, exit_fd, result);
  }
  int status = 0;
  while (waitpid(child->pid, &status, 0) < 0) {
    if (errno != EINTR) co_return std::unexpected(last_error());
  }
  if (timed_out) co_return std::unexpected(std::make_error_code(std::errc::timed_out));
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

}  // namespace tolvek
