// Warm renderer workers: long-lived Node.js processes running worker.mjs, one job at a time
// each, over a line protocol on their standard input and output (worker.mjs describes it).
//
// The pool is a channel holding one token per worker: a job takes a token (waiting when all
// are out), uses the worker in it (starting one when the token is empty or its worker is
// gone) and puts it back. A worker is therefore only ever touched by the job holding it.

// GCC 12 mistakes the frame allocator of Asio coroutines for a new/free mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "server/render/renderer_pool.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/writable_pipe.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "server/render/process_guardian.hpp"
#include "support/files.hpp"

extern char** environ;

namespace tolvek {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

struct Worker {
  Worker(asio::any_io_executor executor, pid_t pid, fs::path entry, int in_fd, int out_fd, int err_fd)
      : pid(pid), entry(std::move(entry)), in(executor, in_fd), out(executor, out_fd), err_fd(err_fd) {}
  ~Worker() {
    end();
    ::close(err_fd);
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Kills the worker's process group and reaps the worker, once; the status is kept.
  void end() {
    if (pid <= 0) return;
    ::kill(-pid, SIGKILL);
    release_process_group(pid);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
  }

  pid_t pid;
  int status = 0;
  fs::path entry;
  asio::writable_pipe in;
  asio::readable_pipe out;
  std::string pending;  // bytes read past the last answer
  // The worker's own standard error (non-blocking), read only once it has ended: all a job
  // logs travels in its answer, so only a crash report of Node lands here, and nothing keeps
  // a read pending on an idle worker.
  int err_fd;
  std::uint64_t next_id = 1;

  // The last 64 KiB of what the worker left on its standard error.
  std::string error_tail() const {
    constexpr std::size_t kKeep = 64 * 1024;
    std::string text;
    std::array<char, 8192> chunk;
    ssize_t n = 0;
    while ((n = ::read(err_fd, chunk.data(), chunk.size())) > 0 || (n < 0 && errno == EINTR)) {
      if (n > 0) text.append(chunk.data(), static_cast<std::size_t>(n));
      if (text.size() > 2 * kKeep) text.erase(0, text.size() - kKeep);
    }
    if (text.size() > kKeep) text.erase(0, text.size() - kKeep);
    return text;
  }
};

// The raw field a job was last answered with, kept so that an unchanged answer need not cross
// the pipe again.
struct KeptField {
  std::string digest;
  std::string name;
  std::string text;
};

// Raw fields kept per job at most, in bytes; past that every kept field is dropped.
constexpr std::size_t kMaxKeptFieldBytes = 64u << 20;

using Token = std::shared_ptr<Worker>;
using TokenChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, Token)>;

class WorkerPool final : public asio::execution_context::service {
 public:
  using key_type = WorkerPool;
  static inline asio::execution_context::id id;

  explicit WorkerPool(asio::execution_context& context)
      : service(context), count_(configured_worker_count(std::max(1u, std::thread::hardware_concurrency()))) {}

  std::size_t count() {
    std::lock_guard lock(mutex_);
    return count_;
  }
  void set_count(std::size_t count) {
    std::lock_guard lock(mutex_);
    if (!channel_) count_ = count;
  }

  // The channel of tokens, made on first use with the executor of that job, full of empty
  // tokens (workers start when a job needs one).
  TokenChannel& channel(const asio::any_io_executor& executor) {
    std::lock_guard lock(mutex_);
    if (!channel_) {
      channel_ = std::make_unique<TokenChannel>(executor, std::max<std::size_t>(1, count_));
      for (std::size_t i = 0; i < std::max<std::size_t>(1, count_); ++i) channel_->try_send(boost::system::error_code(), nullptr);
    }
    return *channel_;
  }

  std::atomic<std::uint64_t> started{0};
  std::atomic<std::uint64_t> replaced{0};
  std::atomic<std::uint64_t> busy{0};
  std::atomic<std::uint64_t> waiting{0};

  // The raw field kept for the job `key` (its line without an id), if any.
  std::shared_ptr<const KeptField> kept(const std::string& key) {
    std::lock_guard lock(mutex_);
    const auto found = kept_.find(key);
    return found == kept_.end() ? nullptr : found->second;
  }
  // Keeps `field` for the job `key`, dropping every kept field first when the bound would pass.
  void keep(const std::string& key, std::shared_ptr<const KeptField> field) {
    const std::size_t size = key.size() + field->text.size();
    if (size > kMaxKeptFieldBytes) return;
    std::lock_guard lock(mutex_);
    if (const auto old = kept_.find(key); old != kept_.end()) {
      kept_bytes_ -= key.size() + old->second->text.size();
      kept_.erase(old);
    }
    if (kept_bytes_ + size > kMaxKeptFieldBytes) {
      kept_.clear();
      kept_bytes_ = 0;
    }
    kept_.emplace(key, std::move(field));
    kept_bytes_ += size;
  }

 private:
  void shutdown() override {
    std::unique_ptr<TokenChannel> channel;
    {
      std::lock_guard lock(mutex_);
      channel = std::move(channel_);
    }
    // Idle workers die with their tokens; workers out on a job die with the job's frame.
    if (channel) {
      while (channel->try_receive([](boost::system::error_code, Token) {})) {
      }
      channel->close();
    }
  }

  std::mutex mutex_;
  std::size_t count_;
  std::unique_ptr<TokenChannel> channel_;
  std::map<std::string, std::shared_ptr<const KeptField>> kept_;
  std::size_t kept_bytes_ = 0;
};

// Adds one to a counter for as long as it lives.
class Counted {
 public:
  explicit Counted(std::atomic<std::uint64_t>& counter) : counter_(counter) { ++counter_; }
  ~Counted() { --counter_; }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;

 private:
  std::atomic<std::uint64_t>& counter_;
};

// Puts the token back when the job ends, however it ends.
class TokenReturn {
 public:
  TokenReturn(TokenChannel& channel, Token& token) : channel_(channel), token_(token) {}
  ~TokenReturn() { channel_.try_send(boost::system::error_code(), std::move(token_)); }
  TokenReturn(const TokenReturn&) = delete;
  TokenReturn& operator=(const TokenReturn&) = delete;

 private:
  TokenChannel& channel_;
  Token& token_;
};

std::error_code last_error() { return {errno, std::system_category()}; }

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// `program` as the search path finds it, resolved before forking: nothing that allocates may
// run between fork and exec in a threaded process.
std::optional<std::string> search_path(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const std::size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0 && regular_file_exists(candidate)) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

// The size asked for the pipe that carries a worker's answers.
constexpr int kAnswerPipeBytes = 1 << 20;

// Starts `node <entry>` with pipes for its three streams, in a process group of its own, set
// to receive SIGKILL when the thread that started it ends (the server's threads live as long
// as the server).
std::expected<std::shared_ptr<Worker>, std::error_code> start_worker(const asio::any_io_executor& executor,
                                                                     const fs::path& entry) {
  const auto node = search_path("node");
  if (!node) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0) return std::unexpected(last_error());
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    const auto error = last_error();
    ::close(in_pipe[0]), ::close(in_pipe[1]);
    return std::unexpected(error);
  }
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    const auto error = last_error();
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1]}) ::close(fd);
    return std::unexpected(error);
  }
  const std::string entry_text = entry.string();
  std::array<char*, 3> argv{const_cast<char*>(node->c_str()), const_cast<char*>(entry_text.c_str()), nullptr};
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    ::setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    ::close_range(3, ~0U, 0);  // a second safeguard besides close-on-exec
    ::execve(argv[0], argv.data(), environ);
    _exit(127);
  }
  const auto error = pid < 0 ? last_error() : std::error_code();
  ::close(in_pipe[0]), ::close(out_pipe[1]), ::close(err_pipe[1]);
  if (pid < 0) {
    ::close(in_pipe[1]), ::close(out_pipe[0]), ::close(err_pipe[0]);
    return std::unexpected(error);
  }
  ::setpgid(pid, pid);  // as the child does: whichever runs first, the group exists from here on
  guard_process_group(pid);
  ::fcntl(err_pipe[0], F_SETFL, ::fcntl(err_pipe[0], F_GETFL) | O_NONBLOCK);
  // A client bundle answer is a megabyte: with the default 64 KiB pipe it would cross in a
  // score of turns between the worker and the server. The system's maximum for an unprivileged
  // pipe (1 MiB unless raised) takes it in one or two; a refusal keeps the default.
  ::fcntl(out_pipe[0], F_SETPIPE_SZ, kAnswerPipeBytes);
  return std::make_shared<Worker>(executor, pid, entry, in_pipe[1], out_pipe[0], err_pipe[0]);
}

// How one exchange with a worker ended.
enum class Answer { Done, Recycle, Retry, Broken };

struct Exchange {
  Answer answer = Answer::Broken;
  WorkerResult result;
  std::string raw_digest;     // names the raw field's bytes, when the answer has one
  bool raw_unchanged = false;  // the raw field is the one the job said it had (`have`)
};


// Reads from the worker until `pending` holds at least `size` bytes; false at end of file or
// on an error.
asio::awaitable<bool> read_at_least(Worker& worker, std::size_t size) {
  std::array<char, 65536> chunk;
  while (worker.pending.size() < size) {
    const auto [ec, n] = co_await worker.out.async_read_some(asio::buffer(chunk), use_tuple);
    worker.pending.append(chunk.data(), n);
    if (ec) co_return worker.pending.size() >= size;
  }
  co_return true;
}

// The job as the worker reads it; `have`, when not empty, is the digest of the raw field the
// server holds from an earlier answer to the same job.
std::string job_line(const WorkerJob& job, std::uint64_t id, const std::string& have = "") {
  nlohmann::ordered_json line{{"id", id}, {"script", job.script}, {"args", job.args}, {"env", job.env}, {"jobEnv", job.job_env}};
  if (!have.empty()) line["rawHave"] = have;
  return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::optional<std::size_t> size_field(const nlohmann::json& header, const char* key) {
  const auto value = header.find(key);
  if (value == header.end() || !value->is_number_unsigned()) return std::nullopt;
  return value->get<std::size_t>();
}

// A worker that ended or broke mid-job: what it left, as a process that crashed would have.
Exchange broken(Worker& worker, std::string left_on_stdout, std::string note = "") {
  worker.end();
  Exchange exchange;
  exchange.result.out = std::move(left_on_stdout);
  exchange.result.err = worker.error_tail() + note;
  if (WIFEXITED(worker.status)) exchange.result.exit_code = WEXITSTATUS(worker.status);
  return exchange;
}

asio::awaitable<Exchange> exchange_job(Worker& worker, const WorkerJob& job, const std::string& have) {
  co_await asio::this_coro::reset_cancellation_state(asio::enable_terminal_cancellation());
  const std::uint64_t id = worker.next_id++;
  const std::string line = job_line(job, id, have);
  if (const auto [ec, n] = co_await asio::async_write(worker.in, asio::buffer(line), use_tuple); ec) {
    co_return broken(worker, std::move(worker.pending));
  }
  // The header line, then the bytes it announces.
  constexpr std::size_t kMaxHeader = 4096;
  std::size_t newline = std::string::npos;
  while ((newline = worker.pending.find('\n')) == std::string::npos) {
    if (worker.pending.size() > kMaxHeader) co_return broken(worker, std::move(worker.pending));
    if (!co_await read_at_least(worker, worker.pending.size() + 1)) co_return broken(worker, std::move(worker.pending));
  }
  const std::string header_text = worker.pending.substr(0, newline);
  nlohmann::json header = nlohmann::json::parse(header_text, nullptr, false);
  if (!header.is_object() || header.value("id", std::uint64_t{0}) != id) {
    co_return broken(worker, std::move(worker.pending));
  }
  worker.pending.erase(0, newline + 1);
  Exchange exchange;
  if (header.value("retry", false)) {
    exchange.answer = Answer::Retry;
    co_return exchange;
  }
  const auto out_size = size_field(header, "stdoutBytes");
  const auto err_size = size_field(header, "stderrBytes");
  const auto exit_code = header.find("exitCode");
  if (!out_size || !err_size || exit_code == header.end() || !exit_code->is_number_integer()) {
    co_return broken(worker, header_text);
  }
  // A raw field comes after the logs; its name must be a plain key.
  const auto raw_size = header.contains("rawBytes") ? size_field(header, "rawBytes") : std::optional<std::size_t>(0);
  const auto raw_name = header.find("rawField");
  const bool has_raw = raw_name != header.end();
  const auto raw_digest = header.find("rawDigest");
  const bool raw_unchanged = header.value("rawUnchanged", false);
  if (!raw_size || has_raw != header.contains("rawBytes") ||
      (has_raw && (!raw_name->is_string() || raw_name->get_ref<const std::string&>().empty())) ||
      (raw_digest != header.end() && !raw_digest->is_string()) ||
      // "unchanged" only for the digest the job named, with no bytes after it
      (raw_unchanged && (!has_raw || *raw_size != 0 || have.empty() || raw_digest == header.end() ||
                         raw_digest->get_ref<const std::string&>() != have))) {
    co_return broken(worker, header_text);
  }
  if (*out_size > kMaxWorkerAnswerBytes || *err_size > kMaxWorkerAnswerBytes - *out_size ||
      *raw_size > kMaxWorkerAnswerBytes - *out_size - *err_size) {
    co_return broken(worker, "",
                              "\n[tolvek] the renderer's answer exceeded " + std::to_string(kMaxWorkerAnswerBytes) +
                                  " bytes; its worker was replaced\n");
  }
  const std::size_t total = *out_size + *err_size + *raw_size;
  worker.pending.reserve(total);
  if (!co_await read_at_least(worker, total)) co_return broken(worker, std::move(worker.pending));
  exchange.result.out = worker.pending.substr(0, *out_size);
  exchange.result.err = worker.pending.substr(*out_size, *err_size);
  exchange.result.exit_code = exit_code->get<int>();
  exchange.result.reusable = header.value("reusable", false);
  if (has_raw) {
    exchange.result.raw_field.emplace(raw_name->get<std::string>(), worker.pending.substr(*out_size + *err_size, *raw_size));
    if (raw_digest != header.end()) exchange.raw_digest = raw_digest->get<std::string>();
    exchange.raw_unchanged = raw_unchanged;
  }
  worker.pending.erase(0, total);
  exchange.answer = header.value("recycle", false) ? Answer::Recycle : Answer::Done;
  co_return exchange;
}

asio::awaitable<void> fire_after(std::chrono::milliseconds deadline, bool& fired) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
  fired = true;
}

WorkerPool& pool_of(asio::execution_context& context) { return asio::use_service<WorkerPool>(context); }

// The result of a whole answer to the job `key`: an unchanged raw field filled in from `kept`
// (the answer was accepted as unchanged only for its digest), a new one kept for next time.
WorkerResult settled(WorkerPool& pool, const std::string& key, const std::shared_ptr<const KeptField>& kept,
                     Exchange exchange) {
  auto& raw = exchange.result.raw_field;
  if (raw && exchange.raw_unchanged && kept) {
    raw->second = kept->text;
  } else if (raw && !exchange.raw_digest.empty()) {
    pool.keep(key, std::make_shared<const KeptField>(KeptField{exchange.raw_digest, raw->first, raw->second}));
  }
  return std::move(exchange.result);
}

}  // namespace

std::size_t configured_worker_count(std::size_t fallback) {
  const char* value = std::getenv("TOLVEK_RENDER_WORKERS");
  if (value == nullptr || *value == '\0') return fallback;
  const std::string_view text(value);
  std::size_t count = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), count);
  if (ec != std::errc() || end != text.data() + text.size()) return fallback;
  return count;
}

std::optional<fs::path> worker_entry_beside(const fs::path& script) {
  fs::path entry = script.parent_path() / "worker.mjs";
  if (!regular_file_exists(entry)) return std::nullopt;
  return entry;
}

std::size_t worker_count(asio::execution_context& context) { return pool_of(context).count(); }

void set_worker_count(asio::execution_context& context, std::size_t count) { pool_of(context).set_count(count); }

WorkerPoolStats worker_pool_stats(asio::execution_context& context) {
  auto& pool = pool_of(context);
  return WorkerPoolStats{pool.started.load(), pool.replaced.load(), pool.busy.load(), pool.waiting.load()};
}

Async<std::expected<WorkerResult, std::error_code>> run_worker_job(fs::path entry, WorkerJob job) {
  if (holds_nul(job.script) || std::ranges::any_of(job.args, holds_nul)) {
    co_return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  for (const auto* env : {&job.env, &job.job_env}) {
    for (const auto& [name, value] : *env) {
      if (name.empty() || holds_nul(name) || holds_nul(value) || name.find('=') != std::string::npos) {
        co_return std::unexpected(std::make_error_code(std::errc::invalid_argument));
      }
    }
  }
  auto executor = co_await asio::this_coro::executor;
  auto& pool = pool_of(asio::query(executor, asio::execution::context));
  auto& channel = pool.channel(executor);
  Token token;
  {
    const Counted waiting(pool.waiting);
    token = co_await channel.async_receive(asio::use_awaitable);
  }
  TokenReturn give_back(channel, token);
  const Counted busy(pool.busy);
  // What the last answer to the same job left in memory, so that an unchanged bundle need not
  // cross the pipe again; the job itself still runs, so a change is always seen.
  const std::string key = job_line(job, 0);
  const std::shared_ptr<const KeptField> kept = pool.kept(key);
  const std::string have = kept ? kept->digest : std::string();

  // A worker that asks for a retry is replaced once; a fresh worker never asks.
  for (int attempt = 0;; ++attempt) {
    if (!token || token->pid <= 0 || token->entry != entry) {
      if (token) ++pool.replaced;
      token.reset();
      auto started = start_worker(executor, entry);
      if (!started) co_return std::unexpected(started.error());
      token = std::move(*started);
      ++pool.started;
    }
    Exchange exchange;
    bool timed_out = false;
    if (job.deadline) {
      using namespace asio::experimental::awaitable_operators;
      auto outcome = co_await (exchange_job(*token, job, have) || fire_after(*job.deadline, timed_out));
      if (outcome.index() == 0) exchange = std::move(std::get<0>(outcome));
    } else {
      exchange = co_await exchange_job(*token, job, have);
    }
    if (timed_out) {
      token->end();
      co_return std::unexpected(std::make_error_code(std::errc::timed_out));
    }
    switch (exchange.answer) {
      case Answer::Retry:
        token->end();
        if (attempt == 0) continue;
        co_return exchange.result;  // empty output: the caller reports invalid output
      case Answer::Recycle:
        token->end();
        co_return settled(pool, key, kept, std::move(exchange));
      case Answer::Broken:
        token->end();
        co_return std::move(exchange.result);
      case Answer::Done:
        co_return settled(pool, key, kept, std::move(exchange));
    }
  }
}

Async<std::expected<void, std::error_code>> start_one_worker(fs::path entry) {
  auto executor = co_await asio::this_coro::executor;
  auto& pool = pool_of(asio::query(executor, asio::execution::context));
  auto& channel = pool.channel(executor);
  Token token = co_await channel.async_receive(asio::use_awaitable);
  TokenReturn give_back(channel, token);
  if (token && token->pid > 0 && token->entry == entry) co_return std::expected<void, std::error_code>();
  auto started = start_worker(executor, entry);
  if (!started) co_return std::unexpected(started.error());
  token = std::move(*started);
  ++pool.started;
  co_return std::expected<void, std::error_code>();
}

}  // namespace tolvek
