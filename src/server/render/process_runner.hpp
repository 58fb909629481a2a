#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "server/http/async.hpp"

namespace boost::asio {
class execution_context;
}

namespace tolvek {

/// A child process to run to completion.
struct ProcessCommand {
  std::string program;                     // found through the search path
  std::vector<std::string> args;           // the arguments after the program name
  std::map<std::string, std::string> env;  // added to the server's environment, overriding it
  std::optional<std::filesystem::path> working_dir;  // inherited when absent
  // When set, a child still running after this long is killed together with every process it
  // started (it runs in a process group of its own), reaped, and reported as timed out.
  std::optional<std::chrono::milliseconds> deadline;
};

/// What a finished child left: both output streams whole (raw bytes) and how it ended.
struct ProcessResult {
  std::string out;
  std::string err;
  std::optional<int> exit_code;  // absent when a signal ended the process

  /// True when the process exited with status 0.
  bool succeeded() const { return exit_code == 0; }
};

/// Starts `command` with standard input empty and both output streams captured, and waits for
/// it to exit without blocking the worker thread. At most as many children run at once as
/// the io_context allows (`limit_concurrent_processes`); later calls wait in line, in order.
/// Fails with the operating system's error when the process cannot be started (program not
/// found, not executable, an argument or variable holding a NUL byte), or with `timed_out` when
/// the command's deadline passed; the killed child is reaped before that failure is returned.
Async<std::expected<ProcessResult, std::error_code>> run_process(ProcessCommand command);

/// `run_process` for callers outside the server: runs it on a private io_context and blocks.
std::expected<ProcessResult, std::error_code> run_process_blocking(ProcessCommand command);

/// Lets at most `limit` children of `run_process` run at once on `context` (at least 1). Without
/// a call the limit is the number of hardware threads.
void limit_concurrent_processes(boost::asio::execution_context& context, std::size_t limit);

}  // namespace tolvek
