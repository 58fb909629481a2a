#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "diagnostics/error.hpp"
#include "server/http/async.hpp"
#include "server/node/jobs.hpp"

namespace tolvek {

class WorkerStream;

/// Whether a run may be answered in pieces by a warm worker (a process of its own always answers
/// whole), and for a streamed body the most time allowed between two pieces (none: the run's
/// deadline covers the whole body).
struct StreamOption {
  bool stream = false;
  std::optional<std::chrono::milliseconds> idle;
};

/// False when TOLVEK_STREAMING is "0": every page and response is then answered whole.
bool streaming_enabled();

/// The most time a streamed response body may go without a new piece: $TOLVEK_STREAM_IDLE_MS
/// (a positive whole number of milliseconds), else 60 s.
std::chrono::milliseconds stream_idle_timeout();

/// What a response renderer (API route, action) runs with: in pieces with the idle timeout,
/// unless streaming is switched off.
StreamOption response_streaming();


/// How a renderer script is run: "node" from the search path, the script and its arguments,
/// and the project's variables on top of the server's own environment.
struct RendererCommand {
  std::string program = "node";
  // The script path first; for a run without a `job`, the arguments after it.
  std::vector<std::string> args;
  std::map<std::string, std::string> env;  // from the project's .env and .env.local
  // The work asked for. A warm worker gets its kind and named fields; a process of its own gets
  // its command line (`job_command_line`) after the script's path, and its variables on top of
  // `env`.
  std::optional<RendererJob> job;
  // The request the run serves, in the form of `request_file_text`, for the package's own
  // renderers. It never goes on the command line: a warm worker gets it as counted bytes after
  // its job's line; a process of its own finds it in a private temporary file named by
  // TOLVEK_REQUEST_FILE, removed once the run is over.
  std::optional<std::string> request;
  // When set, a run still going after this long is killed and fails as timed out.
  std::optional<std::chrono::milliseconds> deadline;
  StreamOption streaming;
  // The generation of the application snapshot the run works from (0: none), for a warm worker.
  std::uint64_t generation = 0;
  // The worker entry beside the script (`worker_entry_beside`: a path, or none) when it was
  // looked up with the script's path; unset, it is looked up when the run starts.
  std::optional<std::optional<std::filesystem::path>> worker_entry;
};

/// The standard output and standard error of a finished renderer (invalid UTF-8 replaced) and
/// how it ended.
struct RendererOutput {
  std::string stdout_text;
  std::string stderr_text;
  std::optional<int> exit_code;  // absent when a signal ended it
  // A warm worker reported that the record depends on nothing but the arguments and the
  // request's target (path and query); never set for a process of its own.
  bool reusable = false;
  // A string field of the record that a warm worker sent beside `stdout_text` (which then lacks
  // it) as raw text: the field's name and value (invalid UTF-8 replaced).
  std::optional<std::pair<std::string, std::string>> raw_field;
  // A warm worker answered in pieces: `stdout_text` is the head of the record, and this the body.
  std::shared_ptr<WorkerStream> stream;

  /// True when the process exited with status 0.
  bool exited_successfully() const { return exit_code == 0; }
};

/// The path of the runtime script `name`, looked up in order: $TOLVEK_SSR_RENDERER (for
/// "ssr-renderer.mjs" only), <working directory>/packages/tolvek/runtime/<name>,
/// <root>/node_modules/tolvek/runtime/<name>. The first regular file wins; nothing otherwise.
std::optional<std::filesystem::path> find_runtime_script(const std::filesystem::path& root,
                                                         std::string_view name);

/// The variables of a .env text: one NAME=value per line, white space around both trimmed,
/// blank lines, "#" lines, lines without "=" and empty names skipped, one pair of matching
/// quotes around the value removed, nothing else unescaped; a later line wins.
std::map<std::string, std::string> parse_env_text(std::string_view text);

/// The "node" command with the variables of <root>/.env and, over them, <root>/.env.local.
/// A file that does not exist is skipped; one that exists but cannot be read as text fails
/// with the `Io` error "Failed to read {path}".
std::expected<RendererCommand, TolvekError> node_command(const std::filesystem::path& root);

/// How many times `node_command` has read a project's .env files in this process (for tests
/// and benchmarks).
std::uint64_t project_env_reads();

/// Runs `command` to completion (standard input empty, both streams captured up to the runner's
/// bounds), waiting in line behind other renderers when the server's limit is reached, without
/// holding a worker thread, and for at most `command.deadline` (`child_deadline()` when unset).
/// When the io_context has warm workers (`worker_count`), the script is one of the package's own
/// (a "worker.mjs" beside it) and $TOLVEK_SSR_RENDERER is unset, the run is a job of a warm
/// worker with the same output; otherwise it is a process of its own. A process that cannot be
/// started, or whose request file cannot be written, fails with the `Io` error `start_failure`
/// ("Failed to start Node for React SSR") whose cause is the system's error. A run that is
/// stopped fails with an `Io` error whose text names the renderer by `start_failure` without its
/// "Failed to start " lead: "Node for React SSR timed out after 30000 ms and was stopped
/// (TOLVEK_RENDER_TIMEOUT_MS sets the limit)", "Node for React SSR wrote more than 16 MiB to
/// standard output and was stopped" (1 MiB for standard error), or, when the waiting line is
/// full, "Too many requests are waiting for a renderer; try again shortly".
Async<std::expected<RendererOutput, TolvekError>> run_renderer(RendererCommand command,
                                                               std::string start_failure);

/// True for the error of a renderer run turned away because the waiting line was full: the
/// request may be tried again later (503).
bool is_renderer_busy(const TolvekError& error);

}  // namespace tolvek
