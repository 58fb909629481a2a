#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <vector>

#include "server/http/async.hpp"

namespace boost::asio {
class execution_context;
}

namespace tolvek {

/// Bounds on what a child may write before it is killed: generous for any real renderer record,
/// small enough that a runaway loop cannot take the server's memory.
inline constexpr std::size_t kDefaultStdoutLimit = 16 * 1024 * 1024;
inline constexpr std::size_t kDefaultStderrLimit = 1024 * 1024;

/// How long a child of the server may run when $TOLVEK_RENDER_TIMEOUT_MS does not say otherwise.
inline constexpr std::chrono::milliseconds kDefaultChildDeadline = std::chrono::seconds(30);

/// A child process to run to completion.
struct ProcessCommand {
  std::string program;                     // found through the search path
  std::vector<std::string> args;           // the arguments after the program name
  std::map<std::string, std::string> env;  // added to the server's environment, overriding it
  std::optional<std::filesystem::path> working_dir;  // inherited when absent
  // When set, a child still running after this long is killed together with every process it
  // started, reaped, and reported as `ProcessError::timed_out`.
  std::optional<std::chrono::milliseconds> deadline;
  // A child writing more than this to a stream is killed the same way and reported as
  // `stdout_too_large` / `stderr_too_large`.
  std::size_t stdout_limit = kDefaultStdoutLimit;
  std::size_t stderr_limit = kDefaultStderrLimit;
};

/// What a finished child left: both output streams whole (raw bytes) and how it ended.
struct ProcessResult {
  std::string out;
  std::string err;
  std::optional<int> exit_code;  // absent when a signal ended the process

  /// True when the process exited with status 0.
  bool succeeded() const { return exit_code == 0; }
};

/// The runner's own failures (besides the system's errors from starting a process).
enum class ProcessError {
  timed_out = 1,     // the command's deadline passed
  stdout_too_large,  // standard output passed the command's limit
  stderr_too_large,  // standard error passed the command's limit
  busy,              // every slot taken and the waiting line full
};

/// The category of `ProcessError`; its messages are "timed out", "standard output too large",
/// "standard error too large" and "too many processes waiting".
const std::error_category& process_error_category();
std::error_code make_error_code(ProcessError error);

/// Starts `command` with standard input empty and both output streams captured, and waits for
/// it to exit without blocking the worker thread. At most as many children run at once as the
/// io_context allows (`limit_concurrent_processes`); later calls wait in line, in order, and a
/// call finding the line full fails at once with `ProcessError::busy`.
///
/// The child runs in a process group of its own and dies with the server (SIGKILL when the
/// thread that started it ends, `kill_all_child_processes` for signals). Once the child has
/// exited, what is left of its group (grandchildren it left behind) is killed. Fails with the
/// operating system's error when the process cannot be started (program not found, not
/// executable, an argument or variable holding a NUL byte), with `ProcessError::timed_out` or
/// `*_too_large` after killing the group, and with `operation_aborted` when cancelled. The child
/// is always reaped before the call ends, also when the awaiting coroutine is destroyed.
Async<std::expected<ProcessResult, std::error_code>> run_process(ProcessCommand command);

/// `run_process` for callers outside the server: runs it on a private io_context and blocks.
std::expected<ProcessResult, std::error_code> run_process_blocking(ProcessCommand command);

/// Lets at most `limit` children of `run_process` run at once on `context` (at least 1). Without
/// a call the limit is the number of hardware threads.
void limit_concurrent_processes(boost::asio::execution_context& context, std::size_t limit);

/// Lets at most `waiting` calls of `run_process` wait for a slot on `context`; further calls
/// fail with `ProcessError::busy`. Without a call the bound is `kDefaultWaitingLimit`.
void limit_waiting_processes(boost::asio::execution_context& context, std::size_t waiting);
inline constexpr std::size_t kDefaultWaitingLimit = 256;

/// Sends SIGKILL to the process group of every child of `run_process` still running, for a
/// server ending on a signal. Their owners still reap them.
void kill_all_child_processes();

/// The number of children of `run_process` started and not yet reaped.
std::size_t live_child_processes();

/// The deadline for the server's children: $TOLVEK_RENDER_TIMEOUT_MS when set, else 30 s. Fails
/// with "TOLVEK_RENDER_TIMEOUT_MS must be a whole number of milliseconds above 0, not \"{value}\"".
std::expected<std::chrono::milliseconds, std::string> child_deadline_setting();

/// `child_deadline_setting`, falling back to the default when the variable is invalid (the server
/// refused to start with an invalid one; commands use the default).
std::chrono::milliseconds child_deadline();

/// The renderer slot count: $TOLVEK_RENDER_CONCURRENCY when set, else the number of hardware
/// threads. Fails with "TOLVEK_RENDER_CONCURRENCY must be a whole number above 0, not \"{value}\"".
std::expected<std::size_t, std::string> render_concurrency_setting();

}  // namespace tolvek

template <>
struct std::is_error_code_enum<tolvek::ProcessError> : std::true_type {};
