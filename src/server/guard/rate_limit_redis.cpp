// GCC 12 mistakes the frame allocator of Asio coroutines for a new/free mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "server/guard/rate_limit_redis.hpp"

#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <hiredis/hiredis.h>
#include <spdlog/spdlog.h>

#include "server/server_config.hpp"

namespace tolvek {
namespace {

namespace asio = boost::asio;
// Awaiting with this token yields (error_code, values...) as a tuple instead of throwing, so a
// cancelled timer or a channel error arrives as a value.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// KEYS[1]: the rate-limit key. ARGV: this call's entry name, the window in milliseconds, the
// most calls allowed in it. Time comes from the Redis server, so instances whose clocks differ
// still agree. An entry exactly a window old still counts, as in memory.
constexpr std::string_view kScript = R"lua(
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
local window = tonumber(ARGV[2])
redis.call('ZREMRANGEBYSCORE', KEYS[1], '-inf', string.format('(%.17g', now - window))
if redis.call('ZCARD', KEYS[1]) >= tonumber(ARGV[3]) then
  return 0
end
redis.call('ZADD', KEYS[1], string.format('%.17g', now), ARGV[1])
redis.call('PEXPIRE', KEYS[1], window + 1000)
return 1
)lua";

// Caps the calls waiting for the store thread; once it is reached, `decide` goes straight to the
// fallback instead of queueing.
constexpr std::size_t kMaxQueued = 4096;
constexpr auto kReconnectEvery = std::chrono::seconds(1);
constexpr std::int64_t kWarnEverySeconds = 60;

// The channel outcome meaning that Redis gave no decision; `decide` treats any negative outcome as
// a failure.
constexpr int kFailed = -1;

// Splits milliseconds into seconds and microseconds: 1500 ms gives {1, 500000}, and 50 ms gives
// {0, 50000}.
timeval to_timeval(std::chrono::milliseconds duration) {
  return timeval{static_cast<time_t>(duration.count() / 1000), static_cast<suseconds_t>(duration.count() % 1000 * 1000)};
}

// Monotonic seconds for the warning throttle, so changes to the wall clock cannot suppress or
// repeat warnings.
std::int64_t steady_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct ReplyDeleter {
  void operator()(redisReply* reply) const { freeReplyObject(reply); }
};
using Reply = std::unique_ptr<redisReply, ReplyDeleter>;

// A command's reply, or null when the connection failed.
Reply command(redisContext* context, const std::vector<std::string>& args) {
  // Passes explicit lengths along with the pointers, so arguments go over the wire byte for byte;
  // `args` must outlive the call.
  std::vector<const char*> argv;
  std::vector<std::size_t> lengths;
  for (const auto& arg : args) {
    argv.push_back(arg.data());
    lengths.push_back(arg.size());
  }
  // hiredis returns null when the connection fails; callers then read the reason from
  // `context->errstr`.
  return Reply(static_cast<redisReply*>(redisCommandArgv(context, static_cast<int>(argv.size()), argv.data(), lengths.data())));
}

}  // namespace

// One call on its way to Redis: the store thread answers on `answer` (1 allowed, 0 refused,
// `kFailed`), which the calling coroutine awaits with the timeout.
struct RedisRateLimitStore::Call {
  // The channel buffers one answer, so the store thread's `try_send` succeeds even before the
  // coroutine waits and never blocks that thread.
  Call(asio::any_io_executor executor, std::string key, std::string member)
      : answer(executor, 1), key(std::move(key)), member(std::move(member)) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code, int)> answer;
  std::string key;
  std::string member;
  std::atomic<bool> abandoned{false};  // the caller stopped waiting: not worth sending any more
  // `try_send` never waits: if the one slot is already full, or the channel cannot take the value,
  // the outcome is dropped.
  void settle(int outcome) { answer.try_send(boost::system::error_code(), outcome); }
};

RedisRateLimitStore::RedisRateLimitStore(RedisAddress address, std::shared_ptr<GuardedRateLimiter> fallback,
                                         std::chrono::milliseconds timeout)
    : address_(std::move(address)), fallback_(std::move(fallback)), timeout_(timeout) {
  std::random_device random;
  // Random 64 bits plus the process id set this instance's members apart from those of other
  // instances in the same sorted set. With `next_member_`, every call gets a new member, so ZADD
  // adds an entry instead of moving an existing one.
  member_prefix_ = fmt::format("{:08x}{:08x}-{}:", random(), random(), ::getpid());
  // Started last in the body, after every member it reads has been initialised.
  thread_ = std::thread([this] { run(); });
}

// `stopping_` is set under the mutex so the predicates in `run` see it; the thread is joined
// before the queue and the context are touched, since until then they are the thread's alone.
RedisRateLimitStore::~RedisRateLimitStore() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
  // Any call still queued is answered as failed, so a coroutine still waiting falls back at once
  // instead of waiting out its timer.
  for (auto& call : queue_) call->settle(kFailed);
  if (context_ != nullptr) redisFree(context_);
}

Async<bool> RedisRateLimitStore::decide(std::string key) {
  // With no connection, nothing is queued and the memory limiter decides at once.
  if (connected_.load()) {
    const auto executor = co_await asio::this_coro::executor;
    // Relaxed ordering is enough: the number only has to be unique, not ordered against other
    // memory.
    const std::uint64_t number = next_member_.fetch_add(1, std::memory_order_relaxed);
    // Shared so the call outlives this coroutine if it stops waiting while the store thread still
    // holds the call.
    auto call = std::make_shared<Call>(executor, key, member_prefix_ + std::to_string(number));
    bool queued = false;
    {
      std::lock_guard lock(mutex_);
      if (queue_.size() < kMaxQueued) {
        queue_.push_back(call);
        queued = true;
      }
    }
    if (queued) {
      wake_.notify_one();
      using namespace asio::experimental::awaitable_operators;
      asio::steady_timer timer(executor, timeout_);
      // The `||` operator cancels whichever operation loses the race; index 0 means the answer
      // came first, index 1 means the timer did.
      auto first = co_await (call->answer.async_receive(use_tuple) || timer.async_wait(use_tuple));
      if (first.index() == 0) {
        const auto [ec, outcome] = std::get<0>(first);
        if (!ec && outcome >= 0) {
          note_reachable();
          co_return outcome == 1;
        }
        note_unreachable("the call failed");
      } else {
        // If the call has not yet been sent, `send` drops it. If it has, its answer lands in the
        // buffered channel unread, though Redis has counted it.
        call->abandoned = true;
        note_unreachable(fmt::format("no answer within {} ms", timeout_.count()));
      }
    } else {
      note_unreachable("too many calls waiting for it");
    }
  } else {
    note_unreachable("not connected");
  }
  // Every failure path ends here, so the call is still decided, in this process's memory.
  co_return fallback_->allow(key);
}

// Sets the fallback flag every time, but warns only if no warning has been given yet or at least
// 60 s have passed since the last one. For a last warning at 100 s, a failure at 130 s is silent
// and one at 160 s warns.
void RedisRateLimitStore::note_unreachable(std::string_view reason) {
  falling_back_ = true;
  const std::int64_t now = steady_seconds();
  std::int64_t last = last_warning_.load();
  if (last != 0 && now - last < kWarnEverySeconds) return;
  // Of several threads that read the same old value, only the one whose exchange succeeds logs.
  if (!last_warning_.compare_exchange_strong(last, now)) return;  // another thread warns
  if (const auto logger = spdlog::get(kServerLogTarget)) {
    logger->warn("rate limit: Redis at {}:{} is unreachable ({}); action calls are counted in this instance's memory",
                 address_.host, address_.port, reason);
  }
}

void RedisRateLimitStore::note_reachable() {
  // Logs only on the switch from falling back to reachable; a success while already reachable logs
  // nothing.
  if (!falling_back_.exchange(false)) return;
  if (const auto logger = spdlog::get(kServerLogTarget)) {
    logger->info("rate limit: Redis at {}:{} is reachable again", address_.host, address_.port);
  }
}

// On any failure the new context is freed and `context_` stays null, so `run` tries again after
// its pause.
bool RedisRateLimitStore::connect() {
  redisContext* context = redisConnectWithTimeout(address_.host.c_str(), address_.port, to_timeval(timeout_));
  if (context == nullptr) {
    note_unreachable("out of memory");
    return false;
  }
  if (context->err != 0) {
    note_unreachable(context->errstr);
    redisFree(context);
    return false;
  }
  // Bounds every later read and write by the timeout, so a stalled Redis makes `redisGetReply`
  // fail instead of blocking the store thread.
  redisSetTimeout(context, to_timeval(timeout_));
  // A new Redis connection starts in database 0, so SELECT is sent only for another database.
  if (address_.db != 0) {
    const Reply selected = command(context, {"SELECT", std::to_string(address_.db)});
    if (!selected || selected->type == REDIS_REPLY_ERROR) {
      note_unreachable(selected ? std::string_view(selected->str, selected->len) : std::string_view(context->errstr));
      redisFree(context);
      return false;
    }
  }
  // SCRIPT LOAD answers with the script's SHA1 digest as a string, which EVALSHA then names.
  const Reply loaded = command(context, {"SCRIPT", "LOAD", std::string(kScript)});
  if (!loaded || loaded->type != REDIS_REPLY_STRING) {
    note_unreachable(loaded && loaded->type == REDIS_REPLY_ERROR ? std::string_view(loaded->str, loaded->len)
                                                                 : std::string_view(context->errstr));
    redisFree(context);
    return false;
  }
  script_digest_.assign(loaded->str, loaded->len);
  // The context is published and `connected_` set only once every step has succeeded, so `decide`
  // queues calls only for a usable connection.
  context_ = context;
  connected_ = true;
  return true;
}

void RedisRateLimitStore::disconnect(std::string_view reason) {
  // Cleared first, so new calls go to the fallback at once; `run` sees the null context and
  // reconnects.
  connected_ = false;
  note_unreachable(reason);
  redisFree(context_);
  context_ = nullptr;
}

void RedisRateLimitStore::send(std::deque<std::shared_ptr<Call>>& batch) {
  // Window and limit come from the in-memory limiter, so both stores apply the same rule; a 60 s
  // window is sent as "60000".
  const std::string window = std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(ActionRateLimiter::kWindow).count());
  const std::string limit = std::to_string(ActionRateLimiter::kMaxCalls);
  // Abandoned calls have already been decided from memory, so they add no entry in Redis.
  std::erase_if(batch, [](const auto& call) { return call->abandoned.load(); });
  // Every call of the batch is written before the first reply is read: one round trip for all.
  for (const auto& call : batch) {
    const std::array<std::string_view, 7> args{"EVALSHA", script_digest_, "1", call->key, call->member, window, limit};
    std::array<const char*, 7> argv;
    std::array<std::size_t, 7> lengths;
    for (std::size_t i = 0; i < args.size(); ++i) {
      argv[i] = args[i].data();
      lengths[i] = args[i].size();
    }
    redisAppendCommandArgv(context_, static_cast<int>(argv.size()), argv.data(), lengths.data());
  }
  std::vector<std::shared_ptr<Call>> unknown_script;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    redisReply* raw = nullptr;
    // hiredis writes the whole pipeline on the first read, and replies come back in command order.
    // On failure, this call and every later one fail, while earlier ones keep their answers.
    if (redisGetReply(context_, reinterpret_cast<void**>(&raw)) != REDIS_OK) {
      const std::string reason = context_->errstr;
      for (std::size_t j = i; j < batch.size(); ++j) batch[j]->settle(kFailed);
      disconnect(reason);
      return;
    }
    const Reply reply(raw);
    if (reply->type == REDIS_REPLY_INTEGER) {
      batch[i]->settle(reply->integer == 1 ? 1 : 0);
    } else if (reply->type == REDIS_REPLY_ERROR && std::string_view(reply->str, reply->len).starts_with("NOSCRIPT")) {
      unknown_script.push_back(batch[i]);
    } else {
      batch[i]->settle(kFailed);
    }
  }
  // Redis lost its scripts (a restart without a reconnect, SCRIPT FLUSH): send the text.
  for (const auto& call : unknown_script) {
    // EVAL sends the full text, one round trip per call; Redis caches a script it has run, so
    // later EVALSHA calls find it again.
    const Reply reply = command(context_, {"EVAL", std::string(kScript), "1", call->key, call->member, window, limit});
    if (!reply) {
      const std::string reason = context_->errstr;
      call->settle(kFailed);
      disconnect(reason);
      return;
    }
    // A non-integer reply, such as a script error, counts as failed, and that call falls back.
    call->settle(reply->type == REDIS_REPLY_INTEGER ? (reply->integer == 1 ? 1 : 0) : kFailed);
  }
}

void RedisRateLimitStore::run() {
  // The mutex is held except while connecting or talking to Redis, so `decide` can queue calls
  // without waiting for the network.
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (context_ == nullptr) {
      lock.unlock();
      const bool connected = connect();
      lock.lock();
      if (!connected) {
        // Calls queued before the connection was lost are answered as failed at once rather than
        // left to time out.
        for (auto& call : queue_) call->settle(kFailed);
        queue_.clear();
        // The predicate returns early on shutdown; otherwise the next attempt comes after one
        // second.
        wake_.wait_for(lock, kReconnectEvery, [this] { return stopping_; });
        continue;
      }
    }
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) break;
    std::deque<std::shared_ptr<Call>> batch;
    // The swap takes the whole queue as one batch and leaves `queue_` empty, so calls arriving
    // during `send` form the next batch.
    batch.swap(queue_);
    lock.unlock();
    send(batch);
    lock.lock();
  }
}

}  // namespace tolvek
