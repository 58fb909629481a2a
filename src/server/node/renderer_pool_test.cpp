#include "server/node/renderer_pool.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <nlohmann/json.hpp>

#include "server/node/renderer.hpp"
#include "server/node/test_env.hpp"
#include "support/test_dir.hpp"

namespace tolvek {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

using test_env::run_blocking;
using test_env::ScopedEnv;

// A worker speaking the pool's protocol whose behaviour each job picks with the first entry of
// its field "args". Like the real one it runs jobs one after the other, in the order they came,
// and answers a job taken back while it waited ({"cancel":N}) as withdrawn, unless the job is
// "stubborn" (as a job the worker had started already would be answered in full).
// A good job answers "<pid> <args...> <FAKE_VAR or ->" so tests can tell workers apart; a
// "request" job answers with the request bytes that followed its line.
constexpr std::string_view kFakeWorker = R"(import { spawn } from "node:child_process";
import { writeSync } from "node:fs";
let jobs = 0;
const answer = (id, out, { exitCode = 0, err = "", recycle = false } = {}) => {
  const o = Buffer.from(out), e = Buffer.from(err);
  writeSync(1, JSON.stringify({ id, exitCode, stdoutBytes: o.length, stderrBytes: e.length, recycle }) + "\n");
  writeSync(1, Buffer.concat([o, e]));
};
let input = Buffer.alloc(0);
const queue = [];
let busy = false;
process.stdin.on("data", (chunk) => {
  input = Buffer.concat([input, chunk]);
  for (let end; (end = input.indexOf(10)) !== -1; ) {
    const job = JSON.parse(input.subarray(0, end).toString());
    if (job.kind === undefined) {
      const waiting = queue.find((entry) => entry.job.id === job.cancel);
      if (waiting) waiting.withdrawn = true;
      input = input.subarray(end + 1);
      continue;
    }
    const size = job.requestBytes ?? 0;
    if (input.length < end + 1 + size) return;
    queue.push({ job, request: input.subarray(end + 1, end + 1 + size).toString() });
    input = input.subarray(end + 1 + size);
  }
  pump();
});
function pump() {
  while (!busy && queue.length > 0) {
    const { job, request, withdrawn } = queue.shift();
    if (withdrawn && job.job.args[0] !== "stubborn") {
      writeSync(1, JSON.stringify({ id: job.id, withdrawn: true }) + "\n");
      continue;
    }
    busy = true;
    const done = () => { busy = false; pump(); };
    if (onJob(job, request, done) !== "later") busy = false;
  }
}
// Answers `job`; "later" when it calls `done` itself once it has (or never, for a hang).
function onJob(job, request, done) {
  jobs++;
  const [mode, ...rest] = job.job.args;
  const env = job.env;
  if (mode === "crash") { process.stderr.write("boom on stderr\n"); process.exit(3); }
  if (mode === "garbage") { writeSync(1, "this is not the protocol\n"); return; }
  if (mode === "oversize") { writeSync(1, JSON.stringify({ id: job.id, exitCode: 0, stdoutBytes: 1e12, stderrBytes: 0 }) + "\n"); return; }
  if (mode === "hang") return "later";
  if (mode === "hang-shared") {
    // A process of its own session holds the answer pipe open after the worker is killed.
    spawn("sleep", ["15"], { detached: true, stdio: ["ignore", "inherit", "ignore"] }).unref();
    return "later";
  }
  if (mode === "crash-after") { setTimeout(() => process.exit(3), Number(rest[0])); return "later"; }
  if (mode === "malformed") { writeSync(1, `{"id":${job.id},"exitCode":0,"stdoutBytes":\n`); return; }
  if (mode === "miscount") { writeSync(1, JSON.stringify({ id: job.id, exitCode: 0, stdoutBytes: -5, stderrBytes: 0 }) + "\n"); return; }
  if (mode === "truncated") {
    writeSync(1, JSON.stringify({ id: job.id, exitCode: 0, stdoutBytes: 100, stderrBytes: 0 }) + "\n" + '{"ok":tru');
    process.exit(0);
  }
  if (mode === "late") { setTimeout(() => { answer(job.id, `${process.pid} late`); done(); }, 1000); return "later"; }
  if (mode === "silent") process.exit(0);
  if (mode === "other-id") {
    writeSync(1, JSON.stringify({ id: job.id + 1000, exitCode: 0, stdoutBytes: 15, stderrBytes: 0 }) + "\nfor another job");
    return;
  }
  if (mode === "sleep") { setTimeout(() => { answer(job.id, `${process.pid} slept`); done(); }, Number(rest[0])); return "later"; }
  if (mode === "argv") { answer(job.id, `argv [${process.argv.slice(2).join(" ")}]`); return; }
  if (mode === "node-flags") { answer(job.id, `node [${process.execArgv.join(" ")}]`); return; }
  if (mode === "count") { answer(job.id, `${process.pid} job ${jobs}`); return; }
  if (mode === "request") { answer(job.id, `${process.pid} ${job.requestBytes ?? "no"} request [${request}]`); return; }
  if (mode === "digest" || mode === "lying") {
    const text = rest.join(" "), digest = `d-${text}`;
    const unchanged = mode === "lying" || job.rawHave === digest;
    const generation = Object.hasOwn(job, "generation") ? ` generation ${job.generation}` : "";
    const o = Buffer.from('{"ok":true}\n'), e = Buffer.from((unchanged ? "unchanged" : "sent") + generation), raw = Buffer.from(unchanged ? "" : text);
    writeSync(1, JSON.stringify({ id: job.id, exitCode: 0, stdoutBytes: o.length, stderrBytes: e.length, rawField: "script",
                                  rawBytes: raw.length, rawDigest: digest, ...(unchanged ? { rawUnchanged: true } : {}) }) + "\n");
    writeSync(1, Buffer.concat([o, e, raw]));
    return;
  }
  if (mode === "raw" || mode === "raw-unnamed") {
    const o = Buffer.from('{"ok":true}\n'), raw = Buffer.from(rest.join(" "));
    const named = mode === "raw" ? { rawField: "script", reusable: true } : {};
    writeSync(1, JSON.stringify({ id: job.id, exitCode: 0, stdoutBytes: o.length, stderrBytes: 0, rawBytes: raw.length, ...named }) + "\n");
    writeSync(1, Buffer.concat([o, raw]));
    return;
  }
  if (mode === "retry" && jobs > 1) { writeSync(1, JSON.stringify({ id: job.id, retry: true }) + "\n"); return; }
  answer(job.id, `${process.pid} ${rest.join(" ")} ${env.FAKE_VAR ?? "-"}`, { err: "log line\n", recycle: mode === "recycle", exitCode: mode === "fail" ? 1 : 0 });
}
process.stdin.on("end", () => process.exit(0));
)";

class FakeWorker {
 public:
  FakeWorker() { entry_ = dir_.write("runtime/worker.mjs", kFakeWorker); }
  const fs::path& entry() const { return entry_; }
  WorkerJob job(std::vector<std::string> args) const {
    WorkerJob job;
    job.script = (dir_.path() / "runtime/ssr-renderer.mjs").string();
    job.kind = "page";
    job.fields = nlohmann::json{{"args", std::move(args)}}.dump();
    return job;
  }

 private:
  TestDir dir_;
  fs::path entry_;
};

// The outcome of one job as a line: "exit <code>|<stdout>|<stderr>", or "error: <message>".
std::string outcome(const std::expected<WorkerResult, std::error_code>& result) {
  if (!result) return "error: " + result.error().message();
  const std::string code = result->exit_code ? std::to_string(*result->exit_code) : "none";
  return "exit " + code + "|" + result->out + "|" + result->err;
}

// Runs `jobs` one after the other on one pool of `workers` workers.
std::vector<std::expected<WorkerResult, std::error_code>> run_jobs(const FakeWorker& fake, std::vector<WorkerJob> jobs,
                                                                    std::size_t workers = 1,
                                                                    WorkerPoolStats* stats = nullptr) {
  auto task = [&]() -> Async<std::vector<std::expected<WorkerResult, std::error_code>>> {
    auto executor = co_await asio::this_coro::executor;
    auto& context = asio::query(executor, asio::execution::context);
    set_worker_count(context, workers);
    std::vector<std::expected<WorkerResult, std::error_code>> results;
    for (WorkerJob& job : jobs) results.push_back(co_await run_worker_job(fake.entry(), std::move(job)));
    if (stats) *stats = worker_pool_stats(context);
    co_return results;
  };
  return run_blocking(task());
}

// One job of `run_together`: started `after` the first, and given up by its caller (as an HTTP
// request is when its client leaves) `cancel_after` its start, when set.
struct TimedJob {
  WorkerJob job;
  std::chrono::milliseconds after{0};
  std::optional<std::chrono::milliseconds> cancel_after;
};

// Runs `timed` on the pool of the running io_context into `result`, and how long it took from
// its start into `took`, as `run_together` says.
Async<void> run_timed(std::filesystem::path entry, TimedJob timed, std::expected<WorkerResult, std::error_code>& result,
                      std::chrono::milliseconds& took) {
  asio::steady_timer timer(co_await asio::this_coro::executor, timed.after);
  co_await timer.async_wait(asio::use_awaitable);
  const auto started = std::chrono::steady_clock::now();
  auto run = run_worker_job(std::move(entry), std::move(timed.job));
  if (!timed.cancel_after) {
    result = co_await std::move(run);
    took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    co_return;
  }
  using namespace asio::experimental::awaitable_operators;
  timer.expires_after(*timed.cancel_after);
  auto first = co_await (std::move(run) || timer.async_wait(asio::use_awaitable));
  result = first.index() == 0 ? std::get<0>(std::move(first))
                              : std::unexpected(std::make_error_code(std::errc::operation_canceled));
}

// Runs `jobs` at the same time on one pool of `workers` workers with room for `waiting` jobs in
// line; a job given up by its caller ends as "error: Operation canceled". With `took`, how long
// each job took from its start.
std::vector<std::expected<WorkerResult, std::error_code>> run_together(const FakeWorker& fake, std::vector<TimedJob> jobs,
                                                                        std::size_t workers, std::size_t waiting,
                                                                        WorkerPoolStats& stats,
                                                                        std::vector<std::chrono::milliseconds>* took = nullptr) {
  asio::io_context context;
  set_worker_count(context, workers);
  limit_waiting_jobs(context, waiting);
  std::vector<std::expected<WorkerResult, std::error_code>> results(jobs.size());
  std::vector<std::chrono::milliseconds> times(jobs.size());
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    asio::co_spawn(context, run_timed(fake.entry(), std::move(jobs[i]), results[i], times[i]), asio::detached);
  }
  context.run();
  stats = worker_pool_stats(context);
  if (took) *took = std::move(times);
  return results;
}

// The pid a good job's answer starts with.
std::string pid_of(const std::expected<WorkerResult, std::error_code>& result) {
  return result ? result->out.substr(0, result->out.find(' ')) : "";
}

TEST(RendererPool, OneWorkerServesJobAfterJobWithTheirFieldsAndVariables) {
  FakeWorker fake;
  WorkerJob first = fake.job({"ok", "a b", "c"});
  first.env = {{"FAKE_VAR", "from .env"}};
  WorkerJob second = fake.job({"ok"});
  second.env = {{"FAKE_VAR", "this job's"}};
  WorkerJob failing = fake.job({"fail"});
  WorkerPoolStats stats;
  const auto results = run_jobs(fake, {first, second, failing}, 1, &stats);
  const std::string pid = pid_of(results[0]);
  EXPECT_EQ(outcome(results[0]), "exit 0|" + pid + " a b c from .env|log line\n");
  EXPECT_EQ(outcome(results[1]), "exit 0|" + pid + "  this job's|log line\n");
  EXPECT_EQ(outcome(results[2]), "exit 1|" + pid + "  -|log line\n");  // a failure record keeps the worker
  EXPECT_EQ(stats.started, 1u);
  EXPECT_EQ(stats.replaced, 0u);
}

// The request of a job crosses after its line as counted bytes, line feeds and all, and the
// jobs after it are read in step; a job without a request announces none.
TEST(RendererPool, AJobsRequestFollowsItsLineAsCountedBytes) {
  FakeWorker fake;
  WorkerJob first = fake.job({"request"});
  first.request = "{\"method\":\"POST\"}\nline one\nline two\n";
  WorkerJob second = fake.job({"request"});
  WorkerJob third = fake.job({"request"});
  third.request = "";
  const auto results = run_jobs(fake, {first, second, third}, 1);
  const std::string pid = pid_of(results[0]);
  EXPECT_EQ(outcome(results[0]), "exit 0|" + pid + " 36 request [{\"method\":\"POST\"}\nline one\nline two\n]|");
  EXPECT_EQ(outcome(results[1]), "exit 0|" + pid + " no request []|");
  EXPECT_EQ(outcome(results[2]), "exit 0|" + pid + " 0 request []|");
}

// One "argv" job on a fresh pool, told first that it serves a fixed app when `fixed`.
Async<std::expected<WorkerResult, std::error_code>> argv_job(fs::path entry, WorkerJob job, bool fixed) {
  auto& context = asio::query(co_await asio::this_coro::executor, asio::execution::context);
  set_worker_count(context, 1);
  if (fixed) set_workers_serve_fixed_app(context);
  co_return co_await run_worker_job(std::move(entry), std::move(job));
}

TEST(RendererPool, WorkersServingAFixedAppAreStartedForProduction) {
  FakeWorker fake;
  EXPECT_EQ(outcome(run_blocking(argv_job(fake.entry(), fake.job({"argv"}), false))), "exit 0|argv []|");
  EXPECT_EQ(outcome(run_blocking(argv_job(fake.entry(), fake.job({"argv"}), true))), "exit 0|argv [--production]|");
}

// Node's flags bound a worker's memory: the heap, and the young generation, which under load
// grew to tens of MiB per worker with Node's own size; 0 leaves Node's own.
TEST(RendererPool, WorkersGetTheirMemoryFlagsFromTheEnvironment) {
  struct Row {
    const char* heap;
    const char* young;
    std::string answer;
  };
  const Row rows[] = {
      {nullptr, nullptr, "exit 0|node [--max-old-space-size=512 --max-semi-space-size=2]|"},
      {"64", "8", "exit 0|node [--max-old-space-size=64 --max-semi-space-size=8]|"},
      {"0", "0", "exit 0|node []|"},
  };
  for (const Row& row : rows) {
    ScopedEnv heap("TOLVEK_WORKER_MEMORY_MB", row.heap);
    ScopedEnv young("TOLVEK_WORKER_SEMI_SPACE_MB", row.young);
    FakeWorker fake;
    EXPECT_EQ(outcome(run_jobs(fake, {fake.job({"node-flags"})})[0]), row.answer);
  }
  for (const char* unusable : {"", "two", "-1", "3x"}) {
    ScopedEnv young("TOLVEK_WORKER_SEMI_SPACE_MB", unusable);
    EXPECT_EQ(worker_semi_space_setting(),
              std::unexpected("TOLVEK_WORKER_SEMI_SPACE_MB must be a whole number of MiB, not \"" + std::string(unusable) + "\""));
  }
}

// Each fault fails its own job the way a broken per-request process would (output the caller
// reports as invalid, or the deadline's error) and the next good job is served by a new worker.
TEST(RendererPool, AFaultyWorkerFailsOnlyItsJobAndIsReplaced) {
  struct Case {
    const char* mode;
    std::string expected;
    const char* why;
  };
  const std::vector<Case> cases{
      {"crash", "exit 3||boom on stderr\n", "the worker died mid-job: its exit status and what it printed"},
      {"garbage", "exit none|this is not the protocol\n|", "a line that is not an answer is quoted as output"},
      {"oversize", "exit none||\n[tolvek] the renderer's answer exceeded 67108864 bytes; its worker was replaced\n",
       "an answer over the bound is not read"},
      {"hang", "error: Connection timed out", "a job past its deadline is killed with its worker"},
      {"hang-shared", "error: Connection timed out",
       "a job past its deadline ends even when a process the worker started keeps its pipe open"},
      {"lying", R"(exit none|{"id":2,"exitCode":0,"stdoutBytes":12,"stderrBytes":9,"rawField":"script","rawBytes":0,"rawDigest":"d-","rawUnchanged":true}|)",
       "\"unchanged\" for bytes the server never said it had"},
      {"malformed", "exit none|{\"id\":2,\"exitCode\":0,\"stdoutBytes\":\n|", "an answer line that is not JSON"},
      {"miscount", "exit none|{\"id\":2,\"exitCode\":0,\"stdoutBytes\":-5,\"stderrBytes\":0}|",
       "a byte count that is not a count"},
      {"truncated", "exit 0|{\"ok\":tru|", "a body cut short by the worker's end is what it left"},
      {"late", "error: Connection timed out", "an answer after the deadline is never read, by this job or the next"},
      {"silent", "exit 0||", "a worker that ends without answering"},
      {"other-id", "exit none|{\"id\":1002,\"exitCode\":0,\"stdoutBytes\":15,\"stderrBytes\":0}\nfor another job|",
       "an answer for another job is quoted, not taken"},
      {"raw-unnamed",
       R"(exit none|{"id":2,"exitCode":0,"stdoutBytes":12,"stderrBytes":0,"rawBytes":0}|)",
       "raw bytes without the field they belong to are not the protocol"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    FakeWorker fake;
    WorkerJob before = fake.job({"ok"});
    WorkerJob faulty = fake.job({c.mode});
    faulty.deadline = std::chrono::milliseconds(300);
    WorkerJob after = fake.job({"ok"});
    WorkerPoolStats stats;
    const auto started = std::chrono::steady_clock::now();
    const auto results = run_jobs(fake, {before, faulty, after}, 1, &stats);
    // Well inside the 15 s the shared pipe stays open: the deadline, not the pipe, ended the job.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(outcome(results[1]), c.expected);
    ASSERT_TRUE(results[2].has_value());
    EXPECT_EQ(results[2]->exit_code, 0);
    EXPECT_NE(pid_of(results[2]), pid_of(results[0]));
    EXPECT_EQ(stats.started, 2u);
  }
}

TEST(RendererPool, AStringFieldSentRawAfterTheLogsArrivesApartFromTheRecord) {
  FakeWorker fake;
  WorkerJob job = fake.job({"raw", "console.log(\"é\")", "x"});
  auto task = [&]() -> Async<std::expected<WorkerResult, std::error_code>> {
    co_return co_await run_worker_job(fake.entry(), std::move(job));
  };
  const auto result = run_blocking(task());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->out, "{\"ok\":true}\n");
  EXPECT_EQ(result->raw_field, std::make_pair(std::string("script"), std::string("console.log(\"é\") x")));
  EXPECT_TRUE(result->reusable);
}

TEST(RendererPool, AnUnchangedRawFieldComesFromMemoryAndAChangedOneThroughThePipe) {
  FakeWorker fake;
  const auto bundle = [&fake](const char* text) {
    WorkerJob job = fake.job({"digest", text});
    job.keep_raw = true;
    return job;
  };
  const auto results = run_jobs(fake, {bundle("bundle one"), bundle("bundle one"), bundle("bundle two"), bundle("bundle one")});
  const char* expected_err[] = {"sent", "unchanged", "sent", "unchanged"};
  const char* expected_text[] = {"bundle one", "bundle one", "bundle two", "bundle one"};
  for (std::size_t i = 0; i < results.size(); ++i) {
    ASSERT_TRUE(results[i].has_value()) << i;
    EXPECT_EQ(results[i]->err, expected_err[i]) << i;
    EXPECT_EQ(results[i]->raw_field, std::make_pair(std::string("script"), std::string(expected_text[i]))) << i;
  }
}

// A development worker looks at its inputs again when the generation moves; the bundle the
// server keeps for a job holds across generations, so an unchanged one still stays in memory.
TEST(RendererPool, TheSnapshotGenerationTravelsInTheJobAndLeavesTheKeptRawFieldAlone) {
  FakeWorker fake;
  const auto at = [&fake](std::uint64_t generation) {
    WorkerJob job = fake.job({"digest", "bundle"});
    job.keep_raw = true;
    job.generation = generation;
    return job;
  };
  const auto results = run_jobs(fake, {at(0), at(3), at(3), at(4)});
  const char* expected_err[] = {"sent", "unchanged generation 3", "unchanged generation 3", "unchanged generation 4"};
  for (std::size_t i = 0; i < results.size(); ++i) {
    ASSERT_TRUE(results[i].has_value()) << i;
    EXPECT_EQ(results[i]->err, expected_err[i]) << i;
  }
}

TEST(RendererPool, ARecycleRequestOrARetryAnswerMovesToAFreshWorker) {
  FakeWorker fake;
  WorkerPoolStats stats;
  // recycle: the job's answer counts, the next job gets a new worker.
  const auto recycled = run_jobs(fake, {fake.job({"recycle"}), fake.job({"ok"})}, 1, &stats);
  EXPECT_EQ(recycled[0]->exit_code, 0);
  EXPECT_NE(pid_of(recycled[0]), pid_of(recycled[1]));
  // retry: the second job is refused by the worker that served the first and is sent again to a
  // new worker, so the caller sees one answer.
  const auto retried = run_jobs(fake, {fake.job({"ok"}), fake.job({"retry", "x"})}, 1, &stats);
  EXPECT_EQ(outcome(retried[1]), "exit 0|" + pid_of(retried[1]) + " x -|log line\n");
  EXPECT_NE(pid_of(retried[0]), pid_of(retried[1]));
  EXPECT_EQ(stats.started, 2u);
}

// The line for workers is bounded as the line for renderer processes is: a job finding it full
// fails at once as busy, which the server answers with 503 and `retry-after`.
TEST(RendererPool, AFullLineTurnsJobsAwayAtOnce) {
  FakeWorker fake;
  std::vector<TimedJob> jobs;
  for (int i = 0; i < 4; ++i) jobs.push_back({fake.job({"sleep", "300"})});
  WorkerPoolStats stats;
  const auto results = run_together(fake, std::move(jobs), 1, 2, stats);
  EXPECT_EQ(outcome(results[3]), "error: too many processes waiting");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(results[i]->out, pid_of(results[0]) + " slept") << i;
  EXPECT_EQ(stats.turned_away, 1u);
}

// Regression: time in line did not count against the deadline, so a job behind a hanging one
// waited for that one's deadline and then ran for its own.
TEST(RendererPool, TheDeadlineCountsTimeSpentWaitingInLine) {
  FakeWorker fake;
  WorkerJob hanging = fake.job({"hang"});
  hanging.deadline = std::chrono::milliseconds(1500);
  WorkerJob waiting = fake.job({"ok"});
  waiting.deadline = std::chrono::milliseconds(300);
  WorkerPoolStats stats;
  const auto results = run_together(fake, {{hanging}, {waiting, std::chrono::milliseconds(50)}}, 1, 8, stats);
  EXPECT_EQ(outcome(results[1]), "error: Connection timed out");
  EXPECT_EQ(outcome(results[0]), "error: Connection timed out");
  EXPECT_EQ(stats.expired, 1u);
  EXPECT_EQ(stats.extra, 0u);  // the hanging job was not yet past half its deadline
}

// Regression: a request given up while its job waited for a worker was still rendered once a
// worker was free. The worker counts the jobs it received: the abandoned one never arrives.
TEST(RendererPool, AJobGivenUpWhileWaitingNeverReachesAWorker) {
  FakeWorker fake;
  WorkerPoolStats stats;
  const auto results = run_together(fake,
                                    {{fake.job({"sleep", "400"})},
                                     {fake.job({"count"}), std::chrono::milliseconds(50), std::chrono::milliseconds(100)},
                                     {fake.job({"count"}), std::chrono::milliseconds(200)}},
                                    1, 8, stats);
  EXPECT_EQ(outcome(results[1]), "error: Operation canceled");
  EXPECT_EQ(outcome(results[2]), "exit 0|" + pid_of(results[0]) + " job 2|");
  EXPECT_EQ(stats.abandoned, 1u);
  EXPECT_EQ(stats.started, 1u);
}

// Jobs that hold every worker past half their deadline do not hold up the line: the first job
// waiting gets an extra worker, at most as many extra as the pool's size, closed once idle.
TEST(RendererPool, JobsPastHalfTheirDeadlineLetTheLineUseAnExtraWorker) {
  struct Case {
    std::vector<const char*> modes;  // started 20 ms apart on a pool of one worker
    std::vector<int> deadlines;      // milliseconds
    std::vector<std::string> expected;
    std::uint64_t extra;
    const char* why;
  };
  const std::vector<Case> cases{
      {{"hang", "ok"}, {3000, 3000}, {"error: Connection timed out", "exit 0"}, 1, "the good job runs beside the hanging one"},
      {{"hang", "hang", "ok"},
       {3000, 3000, 2500},
       {"error: Connection timed out", "error: Connection timed out", "error: Connection timed out"},
       1,
       "one extra worker for a pool of one: the second hanging job takes it and the good one waits to its deadline"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    FakeWorker fake;
    std::vector<TimedJob> jobs;
    for (std::size_t i = 0; i < c.modes.size(); ++i) {
      WorkerJob job = fake.job({c.modes[i]});
      job.deadline = std::chrono::milliseconds(c.deadlines[i]);
      jobs.push_back({std::move(job), std::chrono::milliseconds(20 * i)});
    }
    WorkerPoolStats stats;
    const auto results = run_together(fake, std::move(jobs), 1, 8, stats);
    for (std::size_t i = 0; i < results.size(); ++i) {
      const std::string line = outcome(results[i]);
      EXPECT_EQ(line.substr(0, line.find('|')), c.expected[i]) << i;
    }
    EXPECT_EQ(stats.extra, c.extra);
    EXPECT_EQ(stats.retired, c.extra);
  }
}

// A job that may run twice, finding every worker busy and nobody in line, is sent to a busy
// worker to run next; it is sent again elsewhere when that worker breaks first, and taken back
// (its answer, withdrawn or whole, read and dropped before the next job's) when that worker
// stays busy past the patience or its own request is given up. Jobs that may not run twice
// wait for a free worker.
TEST(RendererPool, AJobThatMayRunTwiceIsSentToABusyWorkerAndTakenBackWhenItCannotRunThere) {
  struct Job {
    std::vector<std::string> args;
    int after_ms = 0;
    bool repeatable = true;
    std::optional<int> cancel_after_ms = std::nullopt;
  };
  struct Case {
    const char* why;
    std::size_t workers;
    std::vector<Job> jobs;
    // Per job: its outcome up to the first '|', and the job whose worker answered it (-1: none
    // to compare, -2: a worker none of the others had).
    std::vector<std::pair<std::string, int>> expected;
    std::uint64_t started, followed, taken_back;
  };
  const std::vector<Case> cases{
      {"the next job runs on the busy worker; a job that may not run twice waits",
       1,
       {{{"sleep", "10"}, 0, false}, {{"ok"}, 3}, {{"ok"}, 4, false}},
       {{"exit 0", -1}, {"exit 0", 0}, {"exit 0", 0}},
       1, 1, 0},
      {"two jobs run next on the busy worker, in the order they came",
       1,
       {{{"sleep", "10"}, 0, false}, {{"count"}, 2}, {{"count"}, 3}},
       {{"exit 0", -1}, {"exit 0", 0}, {"exit 0", 0}},
       1, 2, 0},
      {"the worker crashes with two jobs sent behind: the first is sent again to a fresh worker; the second "
       "waits first in line, follows it there and is taken back while that worker starts, then runs there",
       1,
       {{{"crash-after", "12"}, 0, false}, {{"ok"}, 2}, {{"ok"}, 3}},
       {{"exit 3", -1}, {"exit 0", -1}, {"exit 0", 1}},
       2, 3, 2},
      {"the worker crashes on the job before: the next one is sent again to a fresh worker",
       1,
       {{{"crash-after", "12"}, 0, false}, {{"ok"}, 3}},
       {{"exit 3", -1}, {"exit 0", -2}},
       2, 1, 0},
      {"the job before is slow: the next one is taken back and runs on the worker free first",
       2,
       {{{"sleep", "400"}, 0, false}, {{"sleep", "80"}, 0, false}, {{"ok"}, 10}},
       {{"exit 0", -1}, {"exit 0", -1}, {"exit 0", 1}},
       2, 1, 1},
      {"taken back from the only worker: its withdrawn answer is skipped when it is sent again",
       1,
       {{{"sleep", "120"}, 0, false}, {{"ok"}, 5}},
       {{"exit 0", -1}, {"exit 0", 0}},
       1, 1, 1},
      {"taken back after the worker started it: its whole answer is skipped",
       1,
       {{{"sleep", "120"}, 0, false}, {{"stubborn"}, 5}},
       {{"exit 0", -1}, {"exit 0", 0}},
       1, 1, 1},
      {"its request is given up while it follows; the job after it follows too and is taken back at the "
       "patience: it gets its own answer after both withdrawn ones",
       1,
       {{{"sleep", "120"}, 0, false}, {{"count"}, 5, true, 10}, {{"count"}, 20}},
       {{"exit 0", -1}, {"error: Operation canceled", -1}, {"exit 0", 0}},
       1, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    FakeWorker fake;
    // A first job starts a worker, so that Node's start does not count against the patience.
    constexpr int kWarm = 300;
    std::vector<TimedJob> jobs{{fake.job({"ok"})}};
    for (const Job& j : c.jobs) {
      WorkerJob job = fake.job(j.args);
      job.repeatable = j.repeatable;
      job.deadline = std::chrono::milliseconds(5000);
      std::optional<std::chrono::milliseconds> cancel;
      if (j.cancel_after_ms) cancel = std::chrono::milliseconds(*j.cancel_after_ms);
      jobs.push_back({std::move(job), std::chrono::milliseconds(kWarm + j.after_ms), cancel});
    }
    WorkerPoolStats stats;
    auto results = run_together(fake, std::move(jobs), c.workers, 8, stats);
    results.erase(results.begin());
    for (std::size_t i = 0; i < results.size(); ++i) {
      const std::string line = outcome(results[i]);
      EXPECT_EQ(line.substr(0, line.find('|')), c.expected[i].first) << i << ": " << line;
      const int same_as = c.expected[i].second;
      if (same_as >= 0) EXPECT_EQ(pid_of(results[i]), pid_of(results[same_as])) << i;
      if (same_as == -2) {
        for (std::size_t other = 0; other < results.size(); ++other) {
          if (other != i && results[other]) EXPECT_NE(pid_of(results[i]), pid_of(results[other])) << i;
        }
      }
    }
    EXPECT_EQ(stats.started, c.started);
    EXPECT_EQ(stats.followed, c.followed);
    EXPECT_EQ(stats.taken_back, c.taken_back);
  }
}

// A worker that frees up while a job waits behind another worker's slow job takes that job at
// once, rather than idle until the slow job's patience runs out.
TEST(RendererPool, AWorkerThatFreesUpTakesAJobWaitingBehindABusyOne) {
  FakeWorker fake;
  WorkerJob slow = fake.job({"sleep", "400"});
  WorkerJob quick = fake.job({"sleep", "5"});
  WorkerJob behind = fake.job({"ok"});
  behind.repeatable = true;
  // Both workers started first, so that Node's start counts against nothing.
  constexpr auto kWarm = std::chrono::milliseconds(400);
  WorkerPoolStats stats;
  std::vector<std::chrono::milliseconds> took;
  auto results = run_together(fake,
                              {{fake.job({"sleep", "100"})},
                               {fake.job({"sleep", "100"})},
                               {slow, kWarm},
                               {quick, kWarm + std::chrono::milliseconds(1)},
                               {behind, kWarm + std::chrono::milliseconds(2)}},
                              2, 8, stats, &took);
  EXPECT_EQ(pid_of(results[4]), pid_of(results[3]));
  EXPECT_EQ(stats.followed, 1u);
  EXPECT_EQ(stats.taken_back, 1u);
  // Well before the 30 ms patience would have taken it back.
  EXPECT_LT(took[4], std::chrono::milliseconds(25)) << took[4].count() << " ms";
}

// $TOLVEK_WORKER_PIPELINE=0: every job waits for a free worker.
TEST(RendererPool, PipeliningCanBeTurnedOff) {
  ScopedEnv off("TOLVEK_WORKER_PIPELINE", "0");
  FakeWorker fake;
  WorkerJob first = fake.job({"sleep", "30"});
  WorkerJob second = fake.job({"ok"});
  second.repeatable = true;
  WorkerPoolStats stats;
  const auto results = run_together(fake, {{first}, {second, std::chrono::milliseconds(5)}}, 1, 8, stats);
  EXPECT_EQ(pid_of(results[1]), pid_of(results[0]));
  EXPECT_EQ(stats.followed, 0u);
}

TEST(RendererPool, RefusesWhatAProcessCouldNotBeStartedWith) {
  FakeWorker fake;
  const auto nul = run_jobs(fake, {fake.job({std::string("a\0b", 3)})});
  EXPECT_EQ(outcome(nul[0]), "error: Invalid argument");
  ScopedEnv path("PATH", "/nonexistent");
  const auto no_node = run_jobs(fake, {fake.job({"ok"})});
  EXPECT_EQ(outcome(no_node[0]), "error: No such file or directory");
}

TEST(RendererPool, SizeComesFromTheEnvironmentAndOnlyThePackagesScriptsRunWarm) {
  {
    ScopedEnv workers("TOLVEK_RENDER_WORKERS", "0");
    EXPECT_EQ(configured_worker_count(4), 0u);
  }
  {
    ScopedEnv workers("TOLVEK_RENDER_WORKERS", "3");
    EXPECT_EQ(configured_worker_count(4), 3u);
  }
  for (const char* unusable : {"", "two", "-1", "3x"}) {
    ScopedEnv workers("TOLVEK_RENDER_WORKERS", unusable);
    EXPECT_EQ(configured_worker_count(4), 4u) << unusable;
  }
  FakeWorker fake;
  EXPECT_EQ(worker_entry_beside(fake.entry().parent_path() / "ssr-renderer.mjs"), fake.entry());
  TestDir custom;
  EXPECT_EQ(worker_entry_beside(custom.write("my-ssr.mjs")), std::nullopt);
}

}  // namespace
}  // namespace tolvek
