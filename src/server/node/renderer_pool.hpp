#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "server/http/async.hpp"
#include "server/http/http_message.hpp"
#include "server/process/process_runner.hpp"

namespace boost::asio {
class execution_context;
}

namespace tolvek {

/// One renderer run for a warm worker: the kind of work and its named fields, what the project's
/// environment holds, and the request it serves.
struct WorkerJob {
  // The renderer script's path, as found: the worker entry beside it (`worker_entry_beside`) is
  // the one that runs the job. It is not sent; the worker runs the script of `kind`.
  std::string script;
  std::string kind;                        // "page", "api", ... (`job_kind`)
  std::string fields = "{}";               // the job's named fields, one compact JSON object
  std::map<std::string, std::string> env;  // the project's variables (.env, .env.local)
  // The request the job serves, in the form of `request_file_text`: sent to the worker as
  // counted bytes right after the job's line, so a warm job needs no request file.
  std::optional<std::string> request;
  // A job still running after this long has its worker killed (and replaced) and fails with
  // `timed_out`, as a per-request process past its deadline does.
  std::optional<std::chrono::milliseconds> deadline;
  // The job may be answered in pieces (`WorkerResult::stream`). The deadline then covers the
  // whole body too, unless `stream_idle` is set: then it covers the answer's head alone, and the
  // body may go on as long as no more than `stream_idle` passes between two pieces.
  bool stream = false;
  std::optional<std::chrono::milliseconds> stream_idle;
  // The generation of the application snapshot the job works from, sent as "generation" (0:
  // none, not sent): a development worker looks at its inputs again only when it moved.
  std::uint64_t generation = 0;
  // The answer is a script the browser loads (a bundle, an update, the client runtime): its raw
  // field is kept between runs of the same job, so that an unchanged one need not cross the pipe
  // again. Other jobs skip that bookkeeping.
  bool keep_raw = false;
  // The job may run twice without harm (a page or API route asked for with GET or HEAD). It may
  // then be sent to a busy worker, to run as soon as the job there is over, which spares the
  // worker a wake-up between the two; should that worker break or stay busy past a few
  // milliseconds, the job is taken back and sent to another (so it may have run once already).
  bool repeatable = false;
};

/// The body of a job that a warm worker answers in pieces, read from the worker as the transport
/// asks for it (so a slow client holds the render back once the pipe between them is full). The
/// job keeps its worker until the body ends. When the deadline (or the idle time) passes, the
/// worker is told to stop, and the body ends as the renderer closes it; a worker that has not
/// ended it 2 s later is killed and the body is cut short, as it is when the worker breaks.
/// Dropping the stream before its end stops the job the same way, in the background.
class WorkerStream : public BodyStream {
 public:
  /// The fields the renderer closed the body with (a JSON object, empty when none), once the
  /// body has ended.
  virtual const nlohmann::json& trailer() const = 0;
  /// Once the body has ended: the worker's word that the whole answer depended on nothing but
  /// the job's arguments and the request's target.
  virtual bool reusable() const = 0;
};

/// What a warm worker answered for one job: what a per-request process would have left, and
/// whether the worker reported that the record depends on nothing but the job's arguments and
/// the request's target (path and query).
struct WorkerResult : ProcessResult {
  bool reusable = false;
  // A string field of the record that the worker sent beside it as raw UTF-8 bytes instead of
  // inside `out` (the client bundle's "script"): the field's name and its text.
  std::optional<std::pair<std::string, std::string>> raw_field;
  // The job answered in pieces: `out` holds the head of its record, and this the body.
  std::shared_ptr<WorkerStream> stream;
};

/// The bound of one piece of a streamed body; a larger piece breaks the worker's answer.
inline constexpr std::size_t kMaxStreamPieceBytes = 16u << 20;

/// Largest record plus logs a worker may answer with; a larger answer fails the job as
/// invalid output and replaces the worker.
inline constexpr std::size_t kMaxWorkerAnswerBytes = 64u << 20;

/// The number of warm workers that $TOLVEK_RENDER_WORKERS asks for (a decimal number; 0 turns
/// the pool off), or `fallback` when it is unset or not a number.
std::size_t configured_worker_count(std::size_t fallback);

/// The heap limit of each warm worker in MiB, given to Node as `--max-old-space-size`:
/// $TOLVEK_WORKER_MEMORY_MB when set (0 leaves Node's own limit), else 512. Fails with
/// "TOLVEK_WORKER_MEMORY_MB must be a whole number of MiB, not \"{value}\"".
std::expected<std::size_t, std::string> worker_memory_setting();
inline constexpr std::size_t kDefaultWorkerMemoryMb = 512;

/// The size of each warm worker's young-generation semi-spaces in MiB, given to Node as
/// `--max-semi-space-size`: $TOLVEK_WORKER_SEMI_SPACE_MB when set (0 leaves Node's own, 16 MiB
/// on 64-bit systems), else 2. Fails with "TOLVEK_WORKER_SEMI_SPACE_MB must be a whole number
/// of MiB, not \"{value}\"".
std::expected<std::size_t, std::string> worker_semi_space_setting();
inline constexpr std::size_t kDefaultWorkerSemiSpaceMb = 2;

/// The worker entry "worker.mjs" beside `script` when it is a regular file: only the package's
/// own renderer scripts come with one, and only those run warm.
std::optional<std::filesystem::path> worker_entry_beside(const std::filesystem::path& script);

/// The number of warm workers of `context`: set by `set_worker_count`, else
/// `configured_worker_count(hardware threads)`. 0 means every renderer runs as its own process.
std::size_t worker_count(boost::asio::execution_context& context);

/// Sets the number of warm workers of `context` (0 turns the pool off). Takes effect for a
/// pool that has not run a job yet.
void set_worker_count(boost::asio::execution_context& context, std::size_t count);

/// Tells the workers of `context` started from now on that the application does not change
/// while they serve it (a production build): they are started as `node worker.mjs --production`
/// and look at the application's and the packages' files once, not per job.
void set_workers_serve_fixed_app(boost::asio::execution_context& context);

/// Makes every warm worker of `context` that is running now be replaced before its next job
/// (a new production build is being served: what the workers remembered of the old one goes).
void renew_workers(boost::asio::execution_context& context);

/// True once `set_workers_serve_fixed_app(context)` was called.
bool workers_serve_fixed_app(boost::asio::execution_context& context);

/// How many times `renew_workers(context)` was called: what was looked up for one generation of
/// a fixed app holds until the next.
std::uint64_t worker_generation(boost::asio::execution_context& context);

/// Runs `job` on a warm worker of the running io_context started from `entry` (worker.mjs),
/// waiting in line when every worker is busy, and returns what a per-request process would
/// have left: the record on `out`, the logs on `err`, the exit status. Workers start on first
/// use, in a process group of their own, die with the server (their standard input closes and
/// the kernel sends them SIGKILL), and are replaced when they crash, answer with something
/// other than the protocol, answer with more than `kMaxWorkerAnswerBytes`, ask to be recycled,
/// or pass the job's deadline. A crash or a broken answer is returned as output (exit status
/// absent or as the worker ended, the bytes it left) so that the caller reports invalid output;
/// fails with the system's error when no worker can be started (node missing from the search
/// path, an argument or variable holding a NUL byte), or with `timed_out`. A raw field is kept in
/// memory per job (at most 64 MiB in all); the next run of the same job still runs, and a worker
/// whose field is unchanged answers "unchanged" instead of sending the same bytes again.
///
/// The line is bounded (`limit_waiting_jobs`): a job finding it full fails at once with
/// `ProcessError::busy`. The deadline counts from the call, so time spent in line is part of it:
/// a job still waiting when it passes fails with `timed_out` without reaching a worker. A call
/// cancelled while it waits (its request was abandoned) leaves the line and fails with
/// `operation_canceled`; once the job has a worker it runs to its end or its deadline whatever
/// happens to its caller, and only the answer is dropped. When every worker is busy with a job
/// that has run past half its deadline, the first job in line gets an extra worker, up to as many
/// extra as the pool's size; an extra worker ends as soon as nobody waits for it. A `repeatable`
/// job finding every worker busy and nobody in line is sent to a busy worker to run next, up to
/// two per worker ($TOLVEK_WORKER_PIPELINE=0 turns that off); it is taken back when that
/// worker's job holds it past 30 ms or half its deadline, or when its own request is given up.
Async<std::expected<WorkerResult, std::error_code>> run_worker_job(std::filesystem::path entry, WorkerJob job);

/// Lets at most `waiting` jobs wait for a warm worker on `context`; further jobs fail with
/// `ProcessError::busy`. Without a call the bound is `kDefaultWaitingLimit`, as for processes.
void limit_waiting_jobs(boost::asio::execution_context& context, std::size_t waiting);

/// Counters of one pool, for tests, benchmarks and metrics.
struct WorkerPoolStats {
  std::uint64_t started = 0;      // workers started
  std::uint64_t replaced = 0;     // after a crash, a broken answer, a deadline or a recycle request
  std::uint64_t extra = 0;        // extra slots opened beside jobs past half their deadline
  std::uint64_t retired = 0;      // extra slots closed once nobody waited for them
  std::uint64_t turned_away = 0;  // jobs that found the line full
  std::uint64_t abandoned = 0;    // jobs whose request was given up before they reached a worker
  std::uint64_t expired = 0;      // jobs whose deadline passed while they waited in line
  std::uint64_t busy = 0;         // jobs holding a worker now
  std::uint64_t waiting = 0;      // jobs waiting in line now, those sent behind another included
  std::uint64_t followed = 0;     // jobs sent to a busy worker to run next
  std::uint64_t taken_back = 0;   // of those, jobs taken back (their worker stayed busy, or their request left)
};

/// Starts one warm worker from `entry` ahead of the first job, so that the first request does
/// not wait for Node: takes a worker's place in the pool (waiting when every place is taken)
/// and starts a worker there unless one runs already. Fails with the system's error when no
/// worker can be started.
Async<std::expected<void, std::error_code>> start_one_worker(std::filesystem::path entry);

/// The counters of the pool of `context`.
WorkerPoolStats worker_pool_stats(boost::asio::execution_context& context);

}  // namespace tolvek
