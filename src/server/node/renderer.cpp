#include "server/node/renderer.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <iterator>

#include <cstdlib>
#include <system_error>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "server/process/process_runner.hpp"
#include "server/node/renderer_pool.hpp"
#include "server/node/request_file.hpp"
#include "support/files.hpp"
#include "support/utf8.hpp"

namespace tolvek {
namespace {

namespace fs = std::filesystem;

std::string_view unquote(std::string_view value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

// Adds the variables of `file` to `env`; a missing file adds nothing.
std::expected<void, TolvekError> read_env_file(const fs::path& file,
                                               std::map<std::string, std::string>& env) {
  if (!path_exists(file)) return {};
  const std::string failure = "Failed to read " + lossy_path(file);
  auto text = read_file(file);
  if (!text) return std::unexpected(TolvekError::io_error(failure, text.error()));
  if (!is_valid_utf8(*text)) return std::unexpected(TolvekError::io_error(failure, invalid_utf8_error()));
  for (auto& [name, value] : parse_env_text(*text)) env.insert_or_assign(name, std::move(value));
  return {};
}

RendererOutput decoded(ProcessResult result) {
  return RendererOutput{lossy_utf8(result.out), lossy_utf8(result.err), result.exit_code};
}

// The request file of a run that is a process of its own, written and named in `env`; it must
// outlive the run. Nothing without a request.
std::expected<std::optional<RequestFile>, std::error_code> attach_request_file(
    const RendererCommand& command, std::map<std::string, std::string>& env) {
  if (!command.request) return std::nullopt;
  auto file = RequestFile::write(*command.request);
  if (!file) return std::unexpected(file.error());
  env.insert_or_assign(kRequestFileVariable, file->path().string());
  return std::optional<RequestFile>(std::move(*file));
}

// The process of a run that is not a warm job: the job's command line after the script's path,
// its variables and `extra_env` (the request file) on top of the project's.
ProcessCommand process_command_of(RendererCommand command, std::map<std::string, std::string> extra_env) {
  if (command.job) {
    JobCommandLine line = job_command_line(*command.job);
    std::ranges::move(line.args, std::back_inserter(command.args));
    for (auto& [name, value] : line.env) command.env.insert_or_assign(name, std::move(value));
  }
  for (auto& [name, value] : extra_env) command.env.insert_or_assign(name, std::move(value));
  ProcessCommand process{std::move(command.program), std::move(command.args), std::move(command.env), std::nullopt};
  process.deadline = command.deadline;
  return process;
}

// The worker entry that can run `command` warm, or nothing when the run must be a process of
// its own: the pool is off, the SSR renderer is overridden, or the script is not the package's.
std::optional<fs::path> warm_entry(boost::asio::execution_context& context, const RendererCommand& command) {
  if (command.args.size() != 1 || !command.job || command.program != "node" || worker_count(context) == 0) {
    return std::nullopt;
  }
  if (std::getenv("TOLVEK_SSR_RENDERER") != nullptr) return std::nullopt;
  return command.worker_entry ? *command.worker_entry : worker_entry_beside(command.args.front());
}

// True for a job that may run twice without harm: a page, its navigation data or an API route
// asked for with GET or HEAD (a page's request, when it has one, names its method first).
bool repeatable(const RendererJob& job, const std::optional<std::string>& request) {
  const auto safe = [](std::string_view method) { return method == "GET" || method == "HEAD"; };
  if (const auto* api = std::get_if<ApiJob>(&job)) return safe(api->method);
  if (!std::holds_alternative<PageJob>(job)) return false;
  if (!request) return true;
  return request->starts_with(R"({"method":"GET",)") || request->starts_with(R"({"method":"HEAD",)");
}

WorkerJob worker_job_of(RendererCommand command) {
  WorkerJob job;
  job.script = std::move(command.args.front());
  if (command.job) {
    job.kind = std::string(job_kind(*command.job));
    job.keep_raw = std::holds_alternative<ClientBundleJob>(*command.job) ||
                   std::holds_alternative<ClientUpdateJob>(*command.job) ||
                   std::holds_alternative<ClientRuntimeJob>(*command.job);
    job.fields = job_fields(*command.job);
    job.repeatable = repeatable(*command.job, command.request);
  }
  job.env = std::move(command.env);
  job.request = std::move(command.request);
  job.deadline = command.deadline;
  job.stream = command.streaming.stream;
  job.stream_idle = command.streaming.idle;
  job.generation = command.generation;
  return job;
}

std::string mebibytes(std::size_t bytes) { return fmt::format("{} MiB", bytes / (1024 * 1024)); }

// The error of a run that did not produce output: stopped by the runner, or never started.
TolvekError run_failure(std::string start_failure, std::error_code cause, const ProcessCommand& command) {
  constexpr std::string_view kLead = "Failed to start ";
  const std::string_view purpose =
      std::string_view(start_failure).starts_with(kLead) ? std::string_view(start_failure).substr(kLead.size())
                                                         : std::string_view(start_failure);
  // A process past its deadline, or a warm worker's job past it.
  if (cause == ProcessError::timed_out || cause == std::errc::timed_out) {
    return TolvekError::io_error(
        fmt::format("{} timed out after {} ms and was stopped (TOLVEK_RENDER_TIMEOUT_MS sets the limit)", purpose,
                    command.deadline.value_or(std::chrono::milliseconds(0)).count()),
        cause);
  }
  if (cause == ProcessError::stdout_too_large) {
    return TolvekError::io_error(
        fmt::format("{} wrote more than {} to standard output and was stopped", purpose, mebibytes(command.stdout_limit)),
        cause);
  }
  if (cause == ProcessError::stderr_too_large) {
    return TolvekError::io_error(
        fmt::format("{} wrote more than {} to standard error and was stopped", purpose, mebibytes(command.stderr_limit)),
        cause);
  }
  if (cause == ProcessError::busy) {
    return TolvekError::io_error("Too many requests are waiting for a renderer; try again shortly", cause);
  }
  return TolvekError::io_error(std::move(start_failure), cause);
}

}  // namespace

std::optional<fs::path> find_runtime_script(const fs::path& root, std::string_view name) {
  if (name == "ssr-renderer.mjs") {
    if (const char* value = std::getenv("TOLVEK_SSR_RENDERER"); value != nullptr && is_valid_utf8(value)) {
      if (const fs::path override_path(value); regular_file_exists(override_path)) return override_path;
    }
  }
  std::error_code ec;
  if (const fs::path cwd = fs::current_path(ec); !ec) {
    if (const fs::path path = cwd / "packages/tolvek/runtime" / name; regular_file_exists(path)) return path;
  }
  if (const fs::path path = root / "node_modules/tolvek/runtime" / name; regular_file_exists(path)) return path;
  return std::nullopt;
}

std::map<std::string, std::string> parse_env_text(std::string_view text) {
  std::map<std::string, std::string> env;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim_white_space(line);
    if (line.empty() || line.starts_with('#')) continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = trim_white_space(line.substr(0, eq));
    if (name.empty()) continue;
    env.insert_or_assign(std::string(name), std::string(unquote(trim_white_space(line.substr(eq + 1)))));
  }
  return env;
}

namespace {
std::atomic<std::uint64_t> env_reads{0};
}  // namespace

std::uint64_t project_env_reads() { return env_reads.load(std::memory_order_relaxed); }

std::expected<RendererCommand, TolvekError> node_command(const fs::path& root) {
  env_reads.fetch_add(1, std::memory_order_relaxed);
  RendererCommand command;
  for (const char* name : {".env", ".env.local"}) {
    if (auto read = read_env_file(root / name, command.env); !read) return std::unexpected(read.error());
  }
  return command;
}

Async<std::expected<RendererOutput, TolvekError>> run_renderer(RendererCommand command,
                                                               std::string start_failure) {
  if (!command.deadline) command.deadline = child_deadline();
  auto executor = co_await boost::asio::this_coro::executor;
  auto& context = boost::asio::query(executor, boost::asio::execution::context);
  const auto entry = warm_entry(context, command);
  // A warm job carries its request after its line; a process of its own reads it from a file.
  using MaybeFile = std::expected<std::optional<RequestFile>, std::error_code>;
  std::map<std::string, std::string> file_env;
  const auto request_file = entry ? MaybeFile(std::nullopt) : attach_request_file(command, file_env);
  if (!request_file) co_return std::unexpected(TolvekError::io_error(std::move(start_failure), request_file.error()));
  // The bounds the run had, for the message of a run that was stopped.
  const ProcessCommand limits{{}, {}, {}, std::nullopt, command.deadline};
  std::expected<ProcessResult, std::error_code> result;
  bool reusable = false;
  std::optional<std::pair<std::string, std::string>> raw_field;
  std::shared_ptr<WorkerStream> stream;
  if (entry) {
    // An abandoned request leaves the line for a worker; a job that has its worker runs on.
    auto answer = co_await run_worker_job(*entry, worker_job_of(std::move(command)));
    if (answer) {
      reusable = answer->reusable;
      raw_field = std::move(answer->raw_field);
      stream = std::move(answer->stream);
    }
    result = answer ? std::expected<ProcessResult, std::error_code>(std::move(*answer)) : std::unexpected(answer.error());
  } else {
    result = co_await run_process(process_command_of(std::move(command), std::move(file_env)));
  }
  if (!result) co_return std::unexpected(run_failure(std::move(start_failure), result.error(), limits));
  RendererOutput output = decoded(std::move(*result));
  output.reusable = reusable;
  output.stream = std::move(stream);
  if (raw_field) {
    // Checked before copying: a bundle is a megabyte, and valid UTF-8 moves as it is.
    if (!is_valid_utf8(raw_field->second)) raw_field->second = lossy_utf8(raw_field->second);
    output.raw_field = std::move(raw_field);
  }
  co_return output;
}

bool streaming_enabled() {
  const char* setting = std::getenv("TOLVEK_STREAMING");
  return setting == nullptr || std::string_view(setting) != "0";
}

std::chrono::milliseconds stream_idle_timeout() {
  constexpr std::chrono::milliseconds kDefault(60000);
  const char* setting = std::getenv("TOLVEK_STREAM_IDLE_MS");
  if (setting == nullptr) return kDefault;
  const std::string_view text(setting);
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value == 0) return kDefault;
  return std::chrono::milliseconds(value);
}

StreamOption response_streaming() { return StreamOption{streaming_enabled(), stream_idle_timeout()}; }

bool is_renderer_busy(const TolvekError& error) { return error.cause() == make_error_code(ProcessError::busy); }

}  // namespace tolvek
