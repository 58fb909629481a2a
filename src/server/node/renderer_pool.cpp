// Warm renderer workers: long-lived Node.js processes running worker.mjs, one job at a time
// each, over a line protocol on their standard input and output (worker.mjs describes it).
//
// The pool hands out leases on worker slots: a job takes a lease (waiting in a bounded line when
// all are out), uses the slot's worker (starting one when the slot has none or its worker is
// gone) and gives the lease back. Only the job holding a lease reads from its worker and writes
// jobs of any size to it; the pool itself writes only small whole lines (a job sent ahead, a
// job taken back), which the kernel never interleaves with another write.

// GCC 12 mistakes the frame allocator of Asio coroutines for a new/free mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "server/node/renderer_pool.hpp"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/writable_pipe.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "server/process/process_guardian.hpp"
#include "server/process/spawn.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "support/utf8.hpp"

namespace tolvek {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

struct Worker {
  std::uint64_t generation = 0;  // the pool's generation when the worker started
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
    forget_own_child(pid);
    pid = -1;
  }

  pid_t pid;
  int status = 0;
  fs::path entry;
  asio::writable_pipe in;
  asio::readable_pipe out;
  std::string pending;  // bytes read past the last answer
  // Where reads from the worker land before they join `pending`: kept with the worker rather
  // than in each read's coroutine frame, which would otherwise be allocated anew per read.
  std::unique_ptr<std::array<char, 65536>> read_buffer = std::make_unique<std::array<char, 65536>>();
  // The worker's own standard error (non-blocking), read only once it has ended: all a job
  // logs travels in its answer, so only a crash report of Node lands here, and nothing keeps
  // a read pending on an idle worker.
  int err_fd;
  // Ids of the jobs sent to this worker, in the order it answers them; taken from the job's own
  // run or by the pool when it sends a job behind the one under way.
  std::atomic<std::uint64_t> next_id{1};

  // Writes `bytes` (at most PIPE_BUF, so all or nothing) to the worker's standard input without
  // waiting; false when the pipe has no room for them now. Such a write cannot interleave with
  // another: the kernel writes a pipe's small writes whole.
  bool send_now(std::string_view bytes) {
    if (bytes.size() > PIPE_BUF) return false;
    // A worker that died leaves the pipe without a reader: the write must fail with EPIPE, not
    // end this process with SIGPIPE, whatever the process does with that signal otherwise. The
    // signal is held off around the write, and the one it raised is taken before it is let in.
    sigset_t pipe_signal;
    sigset_t previous;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
    ssize_t n = 0;
    while ((n = ::write(in.native_handle(), bytes.data(), bytes.size())) < 0 && errno == EINTR) {
    }
    if (n < 0 && errno == EPIPE && sigismember(&previous, SIGPIPE) == 0) {
      sigset_t pending;
      sigpending(&pending);
      const timespec now{0, 0};
      if (sigismember(&pending, SIGPIPE) == 1) sigtimedwait(&pipe_signal, nullptr, &now);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return n == static_cast<ssize_t>(bytes.size());
  }

  // Takes back job `id`, sent to run after the one under way: the worker is asked to drop it
  // (it then answers {"id":N,"withdrawn":true} in its turn), and its answer, whatever it is, is
  // read and dropped before the next job's.
  void withdraw(std::uint64_t id) {
    {
      std::lock_guard lock(withdrawn_mutex_);
      withdrawn_.push_back(id);
    }
    send_now("{\"cancel\":" + std::to_string(id) + "}\n");  // without room, the whole answer is dropped
  }

  // True (and forgotten) when job `id` was taken back.
  bool take_withdrawn(std::uint64_t id) {
    std::lock_guard lock(withdrawn_mutex_);
    const auto found = std::ranges::find(withdrawn_, id);
    if (found == withdrawn_.end()) return false;
    withdrawn_.erase(found);
    return true;
  }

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

 private:
  std::mutex withdrawn_mutex_;
  std::vector<std::uint64_t> withdrawn_;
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

class WorkerPool;

// The right to use one worker slot, held by one job at a time: the slot's worker (null until one
// is started) goes back to the pool when the lease ends, however the job ends.
class Lease {
 public:
  Lease() = default;
  Lease(WorkerPool* pool, std::uint64_t id, std::shared_ptr<Worker> worker)
      : worker(std::move(worker)), pool_(pool), id_(id) {}
  Lease(Lease&& other) noexcept
      : worker(std::move(other.worker)),
        sent(std::exchange(other.sent, 0)),
        pool_(std::exchange(other.pool_, nullptr)),
        id_(other.id_) {}
  Lease& operator=(Lease&& other) noexcept {
    if (this != &other) {
      give_back();
      worker = std::move(other.worker);
      sent = std::exchange(other.sent, 0);
      pool_ = std::exchange(other.pool_, nullptr);
      id_ = other.id_;
    }
    return *this;
  }
  ~Lease() { give_back(); }

  explicit operator bool() const { return pool_ != nullptr; }
  std::uint64_t id() const { return id_; }

  std::shared_ptr<Worker> worker;
  // Not 0: the job was sent to `worker` already, under this id, behind the job that held the
  // slot before; its answer is the next one the worker gives.
  std::uint64_t sent = 0;

 private:
  void give_back();

  WorkerPool* pool_ = nullptr;
  std::uint64_t id_ = 0;
};

// A job waiting in line for a worker; `complete` resumes it, once, with a lease or an error.
struct Waiter {
  std::function<void(std::error_code, Lease)> complete;
  // For a job that may run twice (`WorkerJob::repeatable`) and is small enough to be sent
  // without waiting: its line after the id (`,"kind":...}` and the request), so that the pool
  // can send it to a busy worker to run next. Empty for other jobs.
  std::string follow;
  // While it follows a job: the worker it was sent to and the id it was sent under.
  std::weak_ptr<Worker> sent_to;
  std::uint64_t sent = 0;
};

// How long a job may hold a worker with jobs sent behind it: past this they are taken back and
// wait in line, first, for whichever worker is free first. Jobs sent behind a quick render gain
// the worker's wake-up; behind a slow one they would lose far more.
constexpr auto kFollowPatience = std::chrono::milliseconds(30);

// Jobs sent to one worker behind the one it runs, at most. With two, a worker finishing a job
// finds the next one waiting even while the server is still reading the answer before it.
constexpr std::size_t kMaxFollowers = 2;

// The worker slots of one io_context and the line of jobs waiting for one. A job takes an idle
// slot or waits in a bounded line; a job finding the line full is turned away at once. When
// every slot is held by a job that has run past half its deadline (a page that loops, say), a
// job waiting in line gets an extra slot, up to as many extra as the pool's size, so that a few
// bad requests cannot hold everyone else up; extra slots close once nobody waits for them.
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
    if (!in_use_) count_ = count;
  }
  void set_waiting_limit(std::size_t waiting) {
    std::lock_guard lock(mutex_);
    waiting_limit_ = waiting;
  }
  void set_fixed_app(bool fixed) { fixed_app_ = fixed; }
  void renew() { ++generation_; }
  std::uint64_t generation() const { return generation_; }
  bool fixed_app() const { return fixed_app_; }

  // Completes with a lease, or with `ProcessError::busy` at once when the line is full, or with
  // `operation_canceled` when cancelled while waiting (the job then never reaches a worker).
  // With `follow` (`Waiter::follow`) the job may be sent to a busy worker to run right after its
  // job; the lease then comes when that job is over, with `Lease::sent` set.
  template <typename CompletionToken>
  auto async_acquire(std::string follow, CompletionToken&& token) {
    return asio::async_initiate<CompletionToken, void(std::error_code, Lease)>(
        [this](auto handler, std::string follow) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          auto shared = std::make_shared<decltype(handler)>(std::move(handler));
          auto waiter = std::make_shared<Waiter>();
          waiter->follow = std::move(follow);
          waiter->complete = [shared, slot](std::error_code ec, Lease lease) mutable {
            auto executor = asio::get_associated_executor(*shared);
            asio::post(executor, [shared, slot, ec, lease = std::move(lease)]() mutable {
              slot.clear();
              std::move(*shared)(ec, std::move(lease));
            });
          };
          if (slot.is_connected()) {
            slot.assign([this, weak = std::weak_ptr<Waiter>(waiter)](asio::cancellation_type) {
              if (auto waiting = weak.lock(); waiting && withdraw(waiting)) {
                waiting->complete(std::make_error_code(std::errc::operation_canceled), Lease());
              }
            });
          }
          enter(std::move(waiter));
        },
        token, std::move(follow));
  }

  // A lease at once when a slot is idle, else nothing (the job then waits in line with
  // `async_acquire`). The usual case under moderate load, which so needs no hand-off through
  // the scheduler and no timer.
  std::optional<Lease> try_acquire() {
    std::lock_guard lock(mutex_);
    open_slots();
    if (shut_down_ || idle_.empty()) return std::nullopt;
    Lease handed = hand_out(std::move(idle_.back()));
    idle_.pop_back();
    return handed;
  }

  // Takes back the slot of lease `id`: to the job sent behind it, else to the first job in line,
  // closed when it is an extra slot nobody waits for, else idle.
  void release(std::uint64_t lease, std::shared_ptr<Worker> worker) {
    Handed handed;
    std::deque<std::shared_ptr<Waiter>> dropped;
    decltype(held_)::node_type node;  // let go outside the lock, with the worker it may hold
    {
      std::lock_guard lock(mutex_);
      node = held_.extract(lease);
      std::deque<std::shared_ptr<Waiter>> followers;
      if (node) followers.swap(node.mapped().followers);
      if (shut_down_) {
        dropped.swap(followers);  // dropped below, outside the lock, with their suspended jobs
      } else if (!followers.empty()) {
        // The first job sent behind gets the slot. Their lines went to the worker the slot had
        // then: while that worker runs on, the first is answered there and the others stay
        // behind it; a worker that ended or was replaced (a retry) has them sent again.
        std::shared_ptr<Waiter> first = std::move(followers.front());
        followers.pop_front();
        const bool runs_on = worker && worker->pid > 0 && first->sent_to.lock() == worker;
        Lease next = hand_out(worker);
        if (runs_on) {
          next.sent = first->sent;
          held_.at(next.id()).followers.swap(followers);
        } else {
          requeue(followers);
          serve_line(handed);
        }
        first->sent = 0;
        first->sent_to.reset();
        handed.emplace_back(std::move(first), std::move(next));
      } else if (!waiters_.empty()) {
        handed.emplace_back(std::move(waiters_.front()), hand_out(std::move(worker)));
        waiters_.pop_front();
      } else if (auto behind = take_back_first_follower()) {
        // A job sent ahead to a worker still busy would wait there while this one idles.
        handed.emplace_back(std::move(behind), hand_out(std::move(worker)));
      } else if (capacity_ > base()) {
        --capacity_;
        ++retired;
      } else {
        idle_.push_back(std::move(worker));
      }
    }
    worker.reset();  // an extra worker retires (killed and reaped) outside the lock
    complete(std::move(handed));
  }

  // Notes that the job of lease `id` has sent its line to `worker`, which may now be sent the
  // first job in line to run next, if that job may follow.
  void may_follow(std::uint64_t lease, const std::shared_ptr<Worker>& worker) {
    if (!pipelining_) return;
    std::lock_guard lock(mutex_);
    const auto held = held_.find(lease);
    if (held == held_.end() || held->second.slow) return;
    held->second.worker = worker;
    while (!waiters_.empty() && follow(held->second, waiters_.front())) waiters_.pop_front();
  }

  // The job of lease `id` has held its worker past `kFollowPatience`: a job sent behind it goes
  // back to the head of the line (to the first worker that is free), and none is sent any more.
  void stop_following(std::uint64_t lease) {
    Handed handed;
    {
      std::lock_guard lock(mutex_);
      const auto held = held_.find(lease);
      if (held == held_.end()) return;
      take_back(held->second);
      serve_line(handed);
    }
    complete(std::move(handed));
  }

  // Notes that the job of lease `id` has run past half its deadline; when every slot is now
  // held by such a job, the first job in line gets an extra slot.
  void mark_slow(std::uint64_t lease) {
    Handed handed;
    {
      std::lock_guard lock(mutex_);
      const auto held = held_.find(lease);
      if (held == held_.end()) return;
      held->second.slow = true;
      take_back(held->second);
      serve_line(handed);
      if (handed.empty() && !waiters_.empty() && may_open_extra()) {
        handed.emplace_back(std::move(waiters_.front()), open_extra());
        waiters_.pop_front();
      }
    }
    complete(std::move(handed));
  }

  std::atomic<std::uint64_t> started{0};
  std::atomic<std::uint64_t> replaced{0};
  std::atomic<std::uint64_t> extra{0};
  std::atomic<std::uint64_t> retired{0};
  std::atomic<std::uint64_t> turned_away{0};
  std::atomic<std::uint64_t> abandoned{0};
  std::atomic<std::uint64_t> expired{0};
  std::atomic<std::uint64_t> followed{0};
  std::atomic<std::uint64_t> taken_back{0};

  // Jobs holding a slot, and jobs waiting in line (those sent behind another included), now.
  std::pair<std::uint64_t, std::uint64_t> load() {
    std::lock_guard lock(mutex_);
    std::uint64_t following = 0;
    for (const auto& [lease, held] : held_) following += held.followers.size();
    return {held_.size(), waiters_.size() + following};
  }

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
  // A slot out on a job.
  struct Held {
    bool slow = false;               // the job ran past half its deadline
    std::shared_ptr<Worker> worker;  // set while jobs may be sent behind this one
    std::deque<std::shared_ptr<Waiter>> followers;  // jobs sent behind it, answered after it in order
  };
  // Waiters to resume, outside the lock, with what they were handed.
  using Handed = std::vector<std::pair<std::shared_ptr<Waiter>, Lease>>;

  static void complete(Handed handed) {
    for (auto& [waiter, lease] : handed) waiter->complete({}, std::move(lease));
  }

  // The number of slots the pool keeps open when nothing is slow.
  std::size_t base() const { return std::max<std::size_t>(1, count_); }

  // True when every slot is held by a job past half its deadline and an extra may open.
  bool may_open_extra() const {
    return idle_.empty() && !held_.empty() && capacity_ < 2 * base() &&
           std::ranges::all_of(held_, [](const auto& held) { return held.second.slow; });
  }

  // The pool's slots, opened by its first job (until then its size may still change).
  void open_slots() {
    if (in_use_) return;
    in_use_ = true;
    capacity_ = base();
    idle_.assign(capacity_, nullptr);
  }

  Lease hand_out(std::shared_ptr<Worker> worker) {
    const std::uint64_t lease = next_lease_++;
    held_.emplace(lease, Held{});
    return Lease(this, lease, std::move(worker));
  }

  Lease open_extra() {
    ++capacity_;
    ++extra;
    return hand_out(nullptr);
  }

  // Sends `waiter`'s job to the worker of `held` to run after its job; false when the waiter may
  // not follow, the slot takes no follower, or the worker's input has no room for the line now.
  bool follow(Held& held, const std::shared_ptr<Waiter>& waiter) {
    if (waiter->follow.empty() || !held.worker || held.followers.size() >= kMaxFollowers) return false;
    const std::uint64_t id = held.worker->next_id++;
    if (!held.worker->send_now("{\"id\":" + std::to_string(id) + waiter->follow)) {
      held.worker.reset();  // its input is backed up: nothing more is sent behind this job
      return false;
    }
    waiter->sent = id;
    waiter->sent_to = held.worker;
    held.followers.push_back(waiter);
    ++followed;
    return true;
  }

  // Takes `waiter` back from the worker it was sent to, which will skip it.
  void take_back(const std::shared_ptr<Waiter>& waiter) {
    if (const auto worker = waiter->sent_to.lock()) worker->withdraw(waiter->sent);
    waiter->sent = 0;
    waiter->sent_to.reset();
    ++taken_back;
  }

  // Puts `followers` back at the head of the line, in their order, taken back from their worker.
  void requeue(std::deque<std::shared_ptr<Waiter>>& followers) {
    for (auto waiter = followers.rbegin(); waiter != followers.rend(); ++waiter) {
      take_back(*waiter);
      waiters_.push_front(std::move(*waiter));
    }
    followers.clear();
  }

  // Takes back the job that has waited longest behind another's, if any (the first sent behind
  // the oldest job), for a slot that would otherwise go idle.
  std::shared_ptr<Waiter> take_back_first_follower() {
    for (auto& [lease, held] : held_) {
      if (held.followers.empty()) continue;
      std::shared_ptr<Waiter> waiter = std::move(held.followers.front());
      held.followers.pop_front();
      take_back(waiter);
      return waiter;
    }
    return nullptr;
  }

  // Takes back the jobs sent behind `held`'s, to the head of the line, and sends no other there.
  void take_back(Held& held) {
    requeue(held.followers);
    held.worker.reset();
  }

  // Sends `waiter`'s job behind the job of the slot with the fewest jobs sent behind it already;
  // false when no slot takes one.
  bool follow_somewhere(const std::shared_ptr<Waiter>& waiter) {
    Held* fewest = nullptr;
    for (auto& [lease, held] : held_) {
      if (held.worker && held.followers.size() < kMaxFollowers && (!fewest || held.followers.size() < fewest->followers.size())) {
        fewest = &held;
      }
    }
    return fewest != nullptr && follow(*fewest, waiter);
  }

  // Hands idle slots to the jobs at the head of the line.
  void serve_line(Handed& handed) {
    while (!waiters_.empty() && !idle_.empty()) {
      handed.emplace_back(std::move(waiters_.front()), hand_out(std::move(idle_.back())));
      waiters_.pop_front();
      idle_.pop_back();
    }
  }

  void enter(std::shared_ptr<Waiter> waiter) {
    std::optional<std::error_code> refused;
    Lease handed;
    {
      std::lock_guard lock(mutex_);
      open_slots();
      if (shut_down_) {
        refused = std::make_error_code(std::errc::operation_canceled);
      } else if (!idle_.empty()) {
        handed = hand_out(std::move(idle_.back()));
        idle_.pop_back();
      } else if (may_open_extra()) {
        handed = open_extra();
      } else if (waiters_.empty() && follow_somewhere(waiter)) {
        return;  // resumed when the jobs before it are over
      } else if (waiters_.size() >= waiting_limit_) {
        ++turned_away;
        refused = make_error_code(ProcessError::busy);
      } else {
        waiters_.push_back(std::move(waiter));
        return;
      }
    }
    waiter->complete(refused.value_or(std::error_code()), std::move(handed));
  }

  // Takes `waiter` out of the line, or back from the worker it was sent to; false when it had
  // left already (served or refused).
  bool withdraw(const std::shared_ptr<Waiter>& waiter) {
    std::lock_guard lock(mutex_);
    if (const auto found = std::ranges::find(waiters_, waiter); found != waiters_.end()) {
      waiters_.erase(found);
      return true;
    }
    for (auto& [lease, held] : held_) {
      const auto found = std::ranges::find(held.followers, waiter);
      if (found == held.followers.end()) continue;
      take_back(waiter);
      held.followers.erase(found);
      return true;
    }
    return false;
  }

  void shutdown() override {
    std::vector<std::shared_ptr<Worker>> idle;
    std::deque<std::shared_ptr<Waiter>> waiters;
    {
      std::lock_guard lock(mutex_);
      shut_down_ = true;
      idle.swap(idle_);
      waiters.swap(waiters_);  // destroyed without resuming them, with their suspended jobs
      for (auto& [lease, held] : held_) {
        for (auto& follower : held.followers) waiters.push_back(std::move(follower));
        held.followers.clear();
      }
    }
    // Idle workers die here; workers out on a job die with the job's frame.
  }

  std::mutex mutex_;
  std::size_t count_;
  std::size_t waiting_limit_ = kDefaultWaitingLimit;
  bool in_use_ = false;
  bool shut_down_ = false;
  // Jobs that may run twice are sent to a busy worker to run next ($TOLVEK_WORKER_PIPELINE=0:
  // never; every job then waits for a free worker).
  const bool pipelining_ = [] {
    const char* setting = std::getenv("TOLVEK_WORKER_PIPELINE");
    return setting == nullptr || std::string_view(setting) != "0";
  }();
  std::size_t capacity_ = 0;                     // slots open: idle and held
  std::vector<std::shared_ptr<Worker>> idle_;    // null: a slot whose worker has not started
  std::map<std::uint64_t, Held> held_;           // by lease
  std::deque<std::shared_ptr<Waiter>> waiters_;  // first come, first served
  std::uint64_t next_lease_ = 1;
  std::map<std::string, std::shared_ptr<const KeptField>> kept_;
  std::size_t kept_bytes_ = 0;
  std::atomic<bool> fixed_app_ = false;
  std::atomic<std::uint64_t> generation_ = 0;
};

WorkerPool& pool_of(asio::execution_context& context);

void Lease::give_back() {
  if (pool_ != nullptr) std::exchange(pool_, nullptr)->release(id_, std::move(worker));
}

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// The size asked for the pipe that carries a worker's answers.
constexpr int kAnswerPipeBytes = 1 << 20;

// Starts `node <entry>` with pipes for its three streams, in a process group of its own, set
// to receive SIGKILL when the thread that started it ends (the server's threads live as long
// as the server).
std::expected<std::shared_ptr<Worker>, std::error_code> start_worker(const asio::any_io_executor& executor,
                                                                     const fs::path& entry) {
  auto environment = child_environment({}, true);
  if (!environment) return std::unexpected(environment.error());
  auto in = make_pipe();
  if (!in) return std::unexpected(in.error());
  auto out = make_pipe();
  if (!out) return std::unexpected(out.error());
  auto err = make_pipe();
  if (!err) return std::unexpected(err.error());
  // A heap limit, so that a job allocating without end kills its worker (which fails that job
  // and is replaced) instead of taking the machine's memory.
  const std::size_t heap_mb = worker_memory_setting().value_or(kDefaultWorkerMemoryMb);
  std::vector<std::string> args;
  if (heap_mb > 0) args.push_back("--max-old-space-size=" + std::to_string(heap_mb));
  // A small young generation: a render's garbage is short-lived, and the default semi-spaces
  // (16 MiB each) grow under load to tens of MiB per worker without making renders faster.
  const std::size_t semi_space_mb = worker_semi_space_setting().value_or(kDefaultWorkerSemiSpaceMb);
  if (semi_space_mb > 0) args.push_back("--max-semi-space-size=" + std::to_string(semi_space_mb));
  args.push_back(entry.string());
  WorkerPool& pool = pool_of(asio::query(executor, asio::execution::context));
  const std::uint64_t generation = pool.generation();
  if (pool.fixed_app()) args.push_back("--production");
  const SpawnPlan plan{"node", std::move(args), std::move(*environment), std::nullopt,
                       {in->read.get(), out->write.get(), err->write.get()}, true, true};
  const auto pid = spawn(plan);
  if (!pid) return std::unexpected(pid.error());
  ::fcntl(err->read.get(), F_SETFL, ::fcntl(err->read.get(), F_GETFL) | O_NONBLOCK);
  // A client bundle answer is a megabyte: with the default 64 KiB pipe it would cross in a
  // score of turns between the worker and the server. The system's maximum for an unprivileged
  // pipe (1 MiB unless raised) takes it in one or two; a refusal keeps the default.
  ::fcntl(out->read.get(), F_SETPIPE_SZ, kAnswerPipeBytes);
  auto worker = std::make_shared<Worker>(executor, *pid, entry, in->write.release(), out->read.release(),
                                         err->read.release());
  worker->generation = generation;
  return worker;
}

// How one exchange with a worker ended.
enum class Answer { Done, Recycle, Retry, Broken, Streaming };

struct Exchange {
  Answer answer = Answer::Broken;
  std::uint64_t id = 0;  // the job's id on its worker
  WorkerResult result;
  std::string raw_digest;     // names the raw field's bytes, when the answer has one
  bool raw_unchanged = false;  // the raw field is the one the job said it had (`have`)
};


// Reads from the worker until `pending` holds at least `size` bytes; false at end of file or
// on an error.
asio::awaitable<bool> read_at_least(Worker& worker, std::size_t size) {
  auto& chunk = *worker.read_buffer;
  while (worker.pending.size() < size) {
    const auto [ec, n] = co_await worker.out.async_read_some(asio::buffer(chunk), use_tuple);
    worker.pending.append(chunk.data(), n);
    if (ec) co_return worker.pending.size() >= size;
  }
  co_return true;
}

// True when the JSON text `text` has an escaped NUL ("\u0000" after an even run of backslashes).
bool json_text_holds_nul(std::string_view text) {
  for (std::size_t at = text.find("\\u0000"); at != std::string_view::npos; at = text.find("\\u0000", at + 1)) {
    std::size_t backslashes = 0;
    while (backslashes < at && text[at - 1 - backslashes] == '\\') ++backslashes;
    if (backslashes % 2 == 0) return true;
  }
  return false;
}

// The job as the worker reads it: {"id","kind","job":{named fields},"env",...}. `have`, when
// not empty, is the digest of the raw field the server holds from an earlier answer to the same
// job. A job with a request announces its size ("requestBytes") and the bytes follow the line
// (`exchange_job` sends them). Without `with_generation` the line leaves the generation out (the
// key of a kept raw field, which holds across generations: the worker still answers "unchanged"
// only for identical bytes).
std::string job_line(const WorkerJob& job, std::uint64_t id, const std::string& have = "", bool with_generation = true) {
  // Written as it goes rather than built as a tree of values: this runs for every request.
  const auto text_of = [](const std::string& text) { return is_valid_utf8(text) ? text : lossy_utf8(text); };
  std::string line = "{\"id\":" + std::to_string(id) + ",\"kind\":";
  append_json_string(line, text_of(job.kind));
  line += ",\"job\":";
  line += job.fields;  // JSON already
  line += ",\"env\":{";
  for (bool first = true; const auto& [name, value] : job.env) {
    if (!std::exchange(first, false)) line += ',';
    append_json_string(line, text_of(name));
    line += ':';
    append_json_string(line, text_of(value));
  }
  line += '}';
  if (with_generation && job.generation != 0) line += ",\"generation\":" + std::to_string(job.generation);
  if (!have.empty()) {
    line += ",\"rawHave\":";
    append_json_string(line, text_of(have));
  }
  if (job.request) line += ",\"requestBytes\":" + std::to_string(job.request->size());
  if (job.stream) line += ",\"stream\":true";
  line += "}\n";
  return line;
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

// Reads and drops the rest of the answer of job `id`, taken back after it was sent, whose
// header is `header`; false when the worker broke the protocol on the way.
asio::awaitable<bool> skip_answer(Worker& worker, std::uint64_t id, const nlohmann::json& header);

// Sends `job` to the worker of `token` (unless it was sent already as job `sent`) and reads its
// answer. Once the job is sent, the pool may send the worker the next job to run after it (the
// slot of `lease`). Not cancellable: its caller has turned cancellation off (a job that has its
// worker runs on), and a deadline kills the worker, which ends the reads here.
asio::awaitable<Exchange> exchange_job(const std::shared_ptr<Worker>& token, const WorkerJob& job,
                                       const std::string& have, std::uint64_t sent, WorkerPool& pool,
                                       std::uint64_t lease) {
  Worker& worker = *token;
  std::uint64_t id = sent;
  if (id == 0) {
    id = worker.next_id++;
    const std::string line = job_line(job, id, have);
    const std::array<asio::const_buffer, 2> parts{asio::buffer(line),
                                                  job.request ? asio::buffer(*job.request) : asio::const_buffer()};
    if (const auto [ec, n] = co_await asio::async_write(worker.in, parts, use_tuple); ec) {
      co_return broken(worker, std::move(worker.pending));
    }
  }
  pool.may_follow(lease, token);
  // The header line, then the bytes it announces; before it, the answers of jobs sent to this
  // worker and taken back, which are dropped.
  constexpr std::size_t kMaxHeader = 4096;
  std::string header_text;
  nlohmann::json header;
  for (;;) {
    std::size_t newline = std::string::npos;
    while ((newline = worker.pending.find('\n')) == std::string::npos) {
      if (worker.pending.size() > kMaxHeader) co_return broken(worker, std::move(worker.pending));
      if (!co_await read_at_least(worker, worker.pending.size() + 1)) co_return broken(worker, std::move(worker.pending));
    }
    header_text = worker.pending.substr(0, newline);
    header = nlohmann::json::parse(header_text, nullptr, false);
    const std::uint64_t seen = header.is_object() ? size_field(header, "id").value_or(0) : 0;
    if (seen == id) {
      worker.pending.erase(0, newline + 1);
      break;
    }
    if (seen == 0 || !worker.take_withdrawn(seen)) co_return broken(worker, std::move(worker.pending));
    worker.pending.erase(0, newline + 1);
    if (!co_await skip_answer(worker, seen, header)) co_return broken(worker, std::move(header_text));
  }
  Exchange exchange;
  exchange.id = id;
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
  // The head of an answer in pieces: its record; the body's frames follow.
  if (header.value("stream", false)) {
    if (!job.stream || *out_size > kMaxWorkerAnswerBytes || *err_size != 0) co_return broken(worker, header_text);
    if (!co_await read_at_least(worker, *out_size)) co_return broken(worker, std::move(worker.pending));
    exchange.result.out = worker.pending.substr(0, *out_size);
    exchange.result.exit_code = exit_code->get<int>();
    worker.pending.erase(0, *out_size);
    exchange.answer = Answer::Streaming;
    co_return exchange;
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

using Clock = std::chrono::steady_clock;

// Ends at `deadline` with `fired` set. Cancelled first (the other branch of a race won), it
// ends without setting it, and without throwing: a cancelled wait that throws costs an
// exception's unwinding for every piece that arrives in time.
asio::awaitable<void> fire_at(Clock::time_point deadline, bool& fired) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  if (const auto [ec] = co_await timer.async_wait(use_tuple); !ec) fired = true;
}

// How long a streamed answer holds its worker before the jobs in line may get an extra one.
constexpr auto kStreamSlowAfter = std::chrono::seconds(1);

// Watches the job of one lease with a timer and a plain handler rather than a coroutine racing
// the exchange (that race's coroutine frames, hand-offs and cancelled wait were a large share of
// the server's work per job): past its patience a job sent behind it is taken back; past its slow
// mark it tells the pool, which may open an extra slot for the jobs in line; at its deadline it
// kills the worker, whose exchange then ends as a broken one, and `stop` reports that the
// deadline fired. After `stop` the handler touches nothing.
class JobWatch {
 public:
  // When the job's watch calls for what.
  struct Times {
    std::optional<Clock::time_point> patience;  // a job sent behind it is taken back
    std::optional<Clock::time_point> slow;      // the pool may open an extra slot
    std::optional<Clock::time_point> deadline;  // the worker is killed
  };

  JobWatch() = default;
  JobWatch(const asio::any_io_executor& executor, WorkerPool& pool, std::uint64_t lease, std::shared_ptr<Worker> worker,
           Times times)
      : state_(std::make_shared<State>(executor, pool, lease, std::move(worker), times)) {
    arm_next(state_, Clock::time_point::min());
  }
  JobWatch(JobWatch&&) noexcept = default;
  JobWatch& operator=(JobWatch&& other) noexcept {
    stop();
    state_ = std::move(other.state_);
    return *this;
  }
  ~JobWatch() { stop(); }

  // Ends the watch; true when the deadline had fired (the worker was killed).
  bool stop() {
    if (!state_) return false;
    const auto state = std::exchange(state_, nullptr);
    std::lock_guard lock(state->mutex);
    state->stopped = true;
    state->timer.cancel();
    return state->fired;
  }

 private:
  enum class Stage { Patience, Slow, Deadline };

  struct State {
    State(const asio::any_io_executor& executor, WorkerPool& pool, std::uint64_t lease, std::shared_ptr<Worker> worker,
          Times times)
        : timer(executor), pool(pool), lease(lease), worker(std::move(worker)), times(times) {}
    // Guards the fields below and the timer: the handler may run on another of the server's
    // threads than the job's.
    std::mutex mutex;
    asio::steady_timer timer;
    WorkerPool& pool;
    std::uint64_t lease;
    std::shared_ptr<Worker> worker;
    Times times;
    bool stopped = false;
    bool fired = false;
  };

  // Arms the timer for the earliest stage due after `after`; none past the deadline, which comes
  // last. Called with the state's lock held, or before anyone else can see the state.
  static void arm_next(const std::shared_ptr<State>& state, Clock::time_point after) {
    const Times& times = state->times;
    std::optional<std::pair<Clock::time_point, Stage>> next;
    const auto consider = [&](const std::optional<Clock::time_point>& at, Stage stage) {
      if (at && *at > after && (!times.deadline || *at < *times.deadline) && (!next || *at < next->first)) {
        next.emplace(*at, stage);
      }
    };
    consider(times.patience, Stage::Patience);
    consider(times.slow, Stage::Slow);
    if (!next && times.deadline) next.emplace(*times.deadline, Stage::Deadline);
    if (next) arm(state, next->first, next->second);
  }

  static void arm(const std::shared_ptr<State>& state, Clock::time_point at, Stage stage) {
    state->timer.expires_at(at);
    state->timer.async_wait([state, stage, at](const boost::system::error_code& ec) {
      if (ec) return;
      std::lock_guard lock(state->mutex);
      if (state->stopped) return;
      switch (stage) {
        case Stage::Patience:
          state->pool.stop_following(state->lease);
          arm_next(state, at);
          return;
        case Stage::Slow:
          state->pool.mark_slow(state->lease);
          arm_next(state, at);
          return;
        case Stage::Deadline:
          break;
      }
      state->fired = true;
      // Reaped by the job, which sees its exchange break: the reads and writes under way end
      // now, even when something the worker started still holds its pipes open.
      ::kill(-state->worker->pid, SIGKILL);
      boost::system::error_code ignored;
      state->worker->out.cancel(ignored);
      state->worker->in.cancel(ignored);
    });
  }

  std::shared_ptr<State> state_;
};

// A lease from `pool`, or the error that kept the job from one; with `follow`
// (`Waiter::follow`) the job may be sent to a busy worker to run next.
asio::awaitable<std::tuple<std::error_code, Lease>> wait_for_worker(WorkerPool& pool, std::string follow = {}) {
  co_return co_await pool.async_acquire(std::move(follow), use_tuple);
}

// What the pool sends to a busy worker for `job` to run next, after the id (`Waiter::follow`),
// or nothing when the job may not run twice or is too large to be sent without waiting.
std::string follow_text(const WorkerJob& job) {
  if (!job.repeatable || job.keep_raw) return {};
  std::string line = job_line(job, 0);
  constexpr std::string_view kLead = "{\"id\":0";
  const std::size_t size = line.size() - kLead.size() + (job.request ? job.request->size() : 0);
  if (!line.starts_with(kLead) || size + 32 > PIPE_BUF) return {};
  line.erase(0, kLead.size());
  if (job.request) line += *job.request;
  return line;
}

WorkerPool& pool_of(asio::execution_context& context) { return asio::use_service<WorkerPool>(context); }

// The result of a whole answer to the job `key`: an unchanged raw field filled in from `kept`
// (the answer was accepted as unchanged only for its digest), a new one kept for next time
// (none for a job without a key: only the browser's scripts are kept).
WorkerResult settled(WorkerPool& pool, const std::string& key, const std::shared_ptr<const KeptField>& kept,
                     Exchange exchange) {
  auto& raw = exchange.result.raw_field;
  if (raw && exchange.raw_unchanged && kept) {
    raw->second = kept->text;
  } else if (raw && !exchange.raw_digest.empty() && !key.empty()) {
    pool.keep(key, std::make_shared<const KeptField>(KeptField{exchange.raw_digest, raw->first, raw->second}));
  }
  return std::move(exchange.result);
}

// One frame of a streamed body: a piece, or the end with the end frame's fields and the logs.
struct Frame {
  bool end = false;
  std::string bytes;          // the piece, or the logs at the end
  nlohmann::json fields;      // the end frame
};

enum class FrameState { Incomplete, Broken, Whole };

// The byte count of `line` when it is exactly {"id":<id>,"chunk":<count>} in the worker's own
// spelling (decimal, no white space); nothing for any other line, which the JSON parser reads.
std::optional<std::size_t> piece_size(std::string_view line, std::uint64_t id) {
  const auto number = [&line](std::uint64_t& value) {
    const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
    if (ec != std::errc() || end == line.data() || (*line.data() == '0' && end - line.data() > 1)) return false;
    line.remove_prefix(static_cast<std::size_t>(end - line.data()));
    return true;
  };
  std::uint64_t seen_id = 0;
  std::uint64_t size = 0;
  if (!line.starts_with("{\"id\":")) return std::nullopt;
  line.remove_prefix(6);
  if (!number(seen_id) || seen_id != id || !line.starts_with(",\"chunk\":")) return std::nullopt;
  line.remove_prefix(9);
  if (!number(size) || line != "}") return std::nullopt;
  return static_cast<std::size_t>(size);
}

// Looks at the start of `pending` for a frame of job `id`: Whole when all of it has arrived
// (then `frame` holds it and it is removed from `pending`), Incomplete when more must be read
// first, Broken when what arrived cannot be a frame of that job.
FrameState parse_frame(std::string& pending, std::uint64_t id, Frame& frame) {
  constexpr std::size_t kMaxHeader = 4096;
  const std::size_t newline = pending.find('\n');
  if (newline == std::string::npos) return pending.size() > kMaxHeader ? FrameState::Broken : FrameState::Incomplete;
  const std::string_view line = std::string_view(pending).substr(0, newline);
  // A piece's line as the worker writes it, {"id":N,"chunk":K}, is read without a JSON parser:
  // it comes for every piece of every page. Any other line (the end frame) is parsed.
  nlohmann::json header;
  bool end = false;
  std::optional<std::size_t> size = piece_size(line, id);
  if (!size) {
    header = nlohmann::json::parse(line, nullptr, false);
    if (!header.is_object() || header.value("id", std::uint64_t{0}) != id) return FrameState::Broken;
    end = header.value("end", false);
    size = size_field(header, end ? "stderrBytes" : "chunk");
  }
  if (!size || *size > (end ? kMaxWorkerAnswerBytes : kMaxStreamPieceBytes)) return FrameState::Broken;
  const std::size_t total = newline + 1 + *size;
  if (pending.size() < total) return FrameState::Incomplete;
  frame.end = end;
  frame.bytes = pending.substr(newline + 1, *size);
  pending.erase(0, total);
  if (end) frame.fields = std::move(header);
  return FrameState::Whole;
}

// Reads the next frame of job `id` from `worker`. Nothing is taken from `pending` until the
// whole frame has arrived, so a read that is cancelled half-way can simply be started again.
// Nothing when the worker ended or broke the protocol.
asio::awaitable<std::optional<Frame>> read_frame(Worker& worker, std::uint64_t id) {
  for (;;) {
    Frame frame;
    switch (parse_frame(worker.pending, id, frame)) {
      case FrameState::Whole: co_return frame;
      case FrameState::Broken: co_return std::nullopt;
      case FrameState::Incomplete: break;
    }
    if (!co_await read_at_least(worker, worker.pending.size() + 1)) co_return std::nullopt;
  }
}

asio::awaitable<bool> skip_answer(Worker& worker, std::uint64_t id, const nlohmann::json& header) {
  if (header.value("withdrawn", false) || header.value("retry", false)) co_return true;
  const auto out_size = size_field(header, "stdoutBytes");
  const auto err_size = size_field(header, "stderrBytes");
  const auto raw_size = header.contains("rawBytes") ? size_field(header, "rawBytes") : std::optional<std::size_t>(0);
  if (!out_size || !err_size || !raw_size || *out_size > kMaxWorkerAnswerBytes ||
      *err_size > kMaxWorkerAnswerBytes - *out_size || *raw_size > kMaxWorkerAnswerBytes - *out_size - *err_size) {
    co_return false;
  }
  const bool stream = header.value("stream", false);
  const std::size_t total = stream ? *out_size : *out_size + *err_size + *raw_size;
  if (!co_await read_at_least(worker, total)) co_return false;
  worker.pending.erase(0, total);
  while (stream) {
    const auto frame = co_await read_frame(worker, id);
    if (!frame) co_return false;
    if (frame->end) break;
  }
  co_return true;
}

// How long a worker told to stop a streamed job has to end it before it is killed.
constexpr auto kStopGrace = std::chrono::seconds(2);

class PooledWorkerStream final : public WorkerStream {
 public:
  // `slow` tells the pool when the body has held the worker for long; it ends with the body.
  PooledWorkerStream(asio::any_io_executor executor, Lease lease, JobWatch slow, std::uint64_t id,
                     std::optional<Clock::time_point> stop_at, std::optional<std::chrono::milliseconds> idle)
      : executor_(std::move(executor)),
        lease_(std::move(lease)),
        slow_(std::move(slow)),
        id_(id),
        stop_at_(stop_at),
        idle_(idle) {}

  ~PooledWorkerStream() override {
    // The end, already read: the job is over and its worker goes back as it is.
    if (!ended_ && ready_frame_ && ready_frame_->end) take(std::move(*ready_frame_));
    if (ended_ || !lease_ || !lease_.worker) return;
    // The client left (or the caller gave up): the job is stopped, and its worker drained and
    // given back, in the background.
    asio::co_spawn(executor_, stop_in_background(std::move(lease_), std::move(slow_), id_), asio::detached);
  }

  Async<std::optional<std::string>> next() override {
    while (!ended_) {
      Worker& worker = *lease_.worker;
      // A frame that has arrived whole already is taken without watching the clock: it costs
      // no wait, and a quick render's pieces usually arrive together.
      if (ready_frame_ || (!stopping_ && ready())) {
        Frame whole = std::move(*ready_frame_);
        ready_frame_.reset();
        if (auto piece = take(std::move(whole))) co_return piece;
        continue;
      }
      const Clock::time_point now = Clock::now();
      std::optional<Clock::time_point> wake = stopping_ ? std::optional(kill_at_) : stop_at_;
      if (!stopping_ && idle_) wake = wake ? std::min(*wake, now + *idle_) : now + *idle_;
      std::optional<Frame> frame;
      bool fired = false;
      if (wake) {
        using namespace asio::experimental::awaitable_operators;
        auto outcome = co_await (read_frame(worker, id_) || fire_at(*wake, fired));
        if (outcome.index() == 0) frame = std::move(std::get<0>(outcome));
      } else {
        frame = co_await read_frame(worker, id_);
      }
      if (fired) {
        if (stopping_) {
          finish(false, true);  // the worker did not stop: killed, the body cut short
        } else {
          co_await send_stop(worker);
        }
        continue;
      }
      // A caller that gave up on the piece (its client left) drops the stream, which stops the
      // job; the worker is not to blame.
      if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
        co_return std::nullopt;
      }
      if (!frame) {
        finish(false, true);
        continue;
      }
      if (auto piece = take(std::move(*frame))) co_return piece;
    }
    co_return std::nullopt;
  }

  // A frame found whole here is taken from the worker's bytes and kept for `next`, so that it is
  // parsed once however often the transport asks.
  bool ready() const override {
    if (ended_) return true;
    if (stopping_ || !lease_.worker) return false;
    if (ready_frame_) return true;
    Frame frame;
    if (parse_frame(lease_.worker->pending, id_, frame) != FrameState::Whole) return false;
    ready_frame_ = std::move(frame);
    return true;
  }

  bool complete() const override { return complete_; }
  const nlohmann::json& trailer() const override { return trailer_; }
  bool reusable() const override { return reusable_; }

 private:
  // The piece that `frame` brings (an empty piece brings none); the end frame ends the body.
  std::optional<std::string> take(Frame frame) {
    if (frame.end) {
      trailer_ = frame.fields.value("trailer", nlohmann::json::object());
      if (!trailer_.is_object()) trailer_ = nlohmann::json::object();
      reusable_ = frame.fields.value("reusable", false);
      finish(frame.fields.value("complete", true), frame.fields.value("recycle", false));
      return std::nullopt;
    }
    if (frame.bytes.empty()) return std::nullopt;
    return std::move(frame.bytes);
  }

  // Tells the worker to stop the job; the body then ends as the renderer closes it.
  Async<void> send_stop(Worker& worker) {
    stopping_ = true;
    kill_at_ = Clock::now() + kStopGrace;
    const std::string line = nlohmann::json{{"cancel", id_}}.dump() + "\n";
    co_await asio::async_write(worker.in, asio::buffer(line), use_tuple);
  }

  // Ends the body: `complete` when it ended as the renderer meant; `replace` ends the worker too.
  void finish(bool complete, bool replace) {
    ended_ = true;
    complete_ = complete;
    slow_.stop();
    if (replace && lease_.worker) lease_.worker->end();
    lease_ = Lease();
  }

  static Async<void> stop_in_background(Lease lease, [[maybe_unused]] JobWatch slow, std::uint64_t id) {
    Worker& worker = *lease.worker;
    const std::string line = nlohmann::json{{"cancel", id}}.dump() + "\n";
    co_await asio::async_write(worker.in, asio::buffer(line), use_tuple);
    const Clock::time_point kill_at = Clock::now() + kStopGrace;
    for (;;) {
      using namespace asio::experimental::awaitable_operators;
      bool fired = false;
      auto outcome = co_await (read_frame(worker, id) || fire_at(kill_at, fired));
      std::optional<Frame> frame;
      if (outcome.index() == 0) frame = std::move(std::get<0>(outcome));
      if (fired || !frame || (frame->end && frame->fields.value("recycle", false))) {
        worker.end();
        co_return;
      }
      if (frame->end) co_return;  // the lease gives the worker back
    }
  }

  asio::any_io_executor executor_;
  Lease lease_;
  JobWatch slow_;
  std::uint64_t id_;
  std::optional<Clock::time_point> stop_at_;
  std::optional<std::chrono::milliseconds> idle_;
  bool ended_ = false;
  bool complete_ = false;
  bool stopping_ = false;
  Clock::time_point kill_at_{};
  nlohmann::json trailer_ = nlohmann::json::object();
  bool reusable_ = false;
  mutable std::optional<Frame> ready_frame_;  // taken from the worker's bytes by `ready`
};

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

namespace {

// $`name` as a whole number of MiB, `fallback` when unset.
std::expected<std::size_t, std::string> mib_setting(const char* name, std::size_t fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr) return fallback;
  const std::string_view text(value);
  std::size_t megabytes = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), megabytes);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return std::unexpected(std::string(name) + " must be a whole number of MiB, not \"" + std::string(text) + "\"");
  }
  return megabytes;
}

}  // namespace

std::expected<std::size_t, std::string> worker_memory_setting() {
  return mib_setting("TOLVEK_WORKER_MEMORY_MB", kDefaultWorkerMemoryMb);
}

std::expected<std::size_t, std::string> worker_semi_space_setting() {
  return mib_setting("TOLVEK_WORKER_SEMI_SPACE_MB", kDefaultWorkerSemiSpaceMb);
}

std::optional<fs::path> worker_entry_beside(const fs::path& script) {
  fs::path entry = script.parent_path() / "worker.mjs";
  if (!regular_file_exists(entry)) return std::nullopt;
  return entry;
}

std::size_t worker_count(asio::execution_context& context) { return pool_of(context).count(); }

void set_worker_count(asio::execution_context& context, std::size_t count) { pool_of(context).set_count(count); }

void set_workers_serve_fixed_app(asio::execution_context& context) { pool_of(context).set_fixed_app(true); }

void renew_workers(asio::execution_context& context) { pool_of(context).renew(); }

bool workers_serve_fixed_app(asio::execution_context& context) { return pool_of(context).fixed_app(); }

std::uint64_t worker_generation(asio::execution_context& context) { return pool_of(context).generation(); }

void limit_waiting_jobs(asio::execution_context& context, std::size_t waiting) {
  pool_of(context).set_waiting_limit(waiting);
}

WorkerPoolStats worker_pool_stats(asio::execution_context& context) {
  auto& pool = pool_of(context);
  const auto [busy, waiting] = pool.load();
  return WorkerPoolStats{pool.started.load(),     pool.replaced.load(),    pool.extra.load(),
                         pool.retired.load(),     pool.turned_away.load(), pool.abandoned.load(),
                         pool.expired.load(),     busy,                    waiting,
                         pool.followed.load(),    pool.taken_back.load()};
}

Async<std::expected<WorkerResult, std::error_code>> run_worker_job(fs::path entry, WorkerJob job) {
  // What a process of its own could not be given fails here too, so the two roads agree: a NUL
  // byte in an argument (JSON writes it as \u0000) or in a variable.
  if (holds_nul(job.script) || json_text_holds_nul(job.fields)) {
    co_return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  for (const auto& [name, value] : job.env) {
    if (name.empty() || holds_nul(name) || holds_nul(value) || name.find('=') != std::string::npos) {
      co_return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    }
  }
  // The deadline counts from here: time spent waiting in line is part of it.
  const Clock::time_point arrival = Clock::now();
  const auto deadline = job.deadline ? std::optional(arrival + *job.deadline) : std::nullopt;
  auto executor = co_await asio::this_coro::executor;
  auto& pool = pool_of(asio::query(executor, asio::execution::context));
  // A request given up before it got here never enters the line.
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
    ++pool.abandoned;
    co_return std::unexpected(std::make_error_code(std::errc::operation_canceled));
  }
  std::tuple<std::error_code, Lease> waited;
  if (auto idle = pool.try_acquire()) {
    std::get<1>(waited) = std::move(*idle);
  } else if (deadline) {
    using namespace asio::experimental::awaitable_operators;
    bool expired = false;
    auto outcome = co_await (wait_for_worker(pool, follow_text(job)) || fire_at(*deadline, expired));
    if (outcome.index() == 0) waited = std::move(std::get<0>(outcome));
    if (expired) {
      ++pool.expired;
      co_return std::unexpected(std::make_error_code(std::errc::timed_out));
    }
  } else {
    waited = co_await wait_for_worker(pool, follow_text(job));
  }
  auto& [refusal, lease] = waited;
  if (refusal == std::errc::operation_canceled) ++pool.abandoned;
  if (refusal) co_return std::unexpected(refusal);
  // From here the job runs to its end (or its deadline) even when its request is abandoned: a
  // job is short, and replacing its worker would cost far more than finishing it. Only the
  // answer is dropped.
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  std::shared_ptr<Worker>& token = lease.worker;
  // What the last answer to the same job left in memory, so that an unchanged bundle need not
  // cross the pipe again; the job itself still runs, so a change is always seen. The request's
  // bytes are no part of the key: only its size is.
  const std::string key = job.keep_raw ? job_line(job, 0, "", false) : std::string();
  const std::shared_ptr<const KeptField> kept = job.keep_raw ? pool.kept(key) : nullptr;
  const std::string have = kept ? kept->digest : std::string();

  // A job sent behind another comes with its worker's answer still to read; when that worker
  // broke or was replaced meanwhile, the job is sent again, to a fresh one (it may run twice).
  std::uint64_t sent = std::exchange(lease.sent, 0);
  // A worker that asks for a retry is replaced once; a fresh worker never asks.
  for (int attempt = 0;; ++attempt) {
    if (!token || token->pid <= 0 || token->entry != entry || token->generation != pool.generation()) {
      if (token) ++pool.replaced;
      token.reset();
      sent = 0;
      auto started = start_worker(executor, entry);
      if (!started) co_return std::unexpected(started.error());
      token = std::move(*started);
      ++pool.started;
    }
    const Clock::time_point now = Clock::now();
    JobWatch watch(executor, pool, lease.id(), token,
                   {now + kFollowPatience, deadline ? std::optional(now + *job.deadline / 2) : std::nullopt, deadline});
    Exchange exchange = co_await exchange_job(token, job, have, std::exchange(sent, 0), pool, lease.id());
    if (watch.stop()) {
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
      case Answer::Streaming: {
        // A long body must not keep the jobs in line waiting: once it has lasted a while, they
        // may get an extra slot. Most streamed pages end well before that, and a busy server
        // then keeps serving them from its own workers rather than starting one per page.
        const Clock::time_point now = Clock::now();
        JobWatch slow(executor, pool, lease.id(), token, {now + kFollowPatience, now + kStreamSlowAfter, std::nullopt});
        const auto stop_at = job.stream_idle ? std::nullopt : deadline;
        WorkerResult result = std::move(exchange.result);
        result.stream = std::make_shared<PooledWorkerStream>(executor, std::move(lease), std::move(slow), exchange.id,
                                                             stop_at, job.stream_idle);
        co_return result;
      }
    }
  }
}

Async<std::expected<void, std::error_code>> start_one_worker(fs::path entry) {
  auto executor = co_await asio::this_coro::executor;
  auto& pool = pool_of(asio::query(executor, asio::execution::context));
  auto [refusal, lease] = co_await wait_for_worker(pool);
  if (refusal) co_return std::unexpected(refusal);
  if (lease.worker && lease.worker->pid > 0 && lease.worker->entry == entry) co_return std::expected<void, std::error_code>();
  auto started = start_worker(executor, entry);
  if (!started) co_return std::unexpected(started.error());
  lease.worker = std::move(*started);
  ++pool.started;
  co_return std::expected<void, std::error_code>();
}

}  // namespace tolvek
