#include "server/live/prepared_changes.hpp"

#include <atomic>
#include <future>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/node/renderer_pool.hpp"
#include "support/test_dir.hpp"

namespace tolvek {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kPage = "export default function Page() { return null; }\n";

// A development server's pieces around one preparation: the application's snapshots following a
// feed the test moves by hand, a hot-reload broadcast, and an io_context on two threads.
struct Bench {
  TestDir dir;
  std::shared_ptr<std::atomic<std::uint64_t>> delivered = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<AppSnapshots> snapshots;
  std::shared_ptr<Broadcast> listeners = std::make_shared<Broadcast>(8);
  std::atomic<int> builds = 0;
  std::optional<std::string> answer = "update script";  // what the builder answers
  bool fail = false;
  std::shared_ptr<ChangePreparation> prepared;
  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(context);
  std::vector<std::thread> threads;

  Bench() {
    dir.write("app/page.tsx", kPage);
    dir.write("components/Counter.tsx", "export function Counter() { return null; }\n");
    const ServerConfig config = ServerConfig::dev(dir.path(), "127.0.0.1", 0);
    snapshots = std::make_shared<AppSnapshots>(config, nullptr);
    snapshots->follow(ChangeFeed{[d = delivered] { return d->load(); }, [] { return false; }});
    // Builds take 30 ms, long enough for requests to arrive while one runs.
    prepared = std::make_shared<ChangePreparation>(
        config, snapshots, listeners,
        [this](ServerConfig, std::vector<fs::path>) -> Async<std::expected<std::optional<std::string>, TolvekError>> {
          ++builds;
          asio::steady_timer pause(co_await asio::this_coro::executor, 30ms);
          co_await pause.async_wait(asio::use_awaitable);
          if (fail) co_return std::unexpected(TolvekError::message("the worker died"));
          co_return answer;
        });
    prepared->serve_on(context);
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { context.run(); });
  }
  ~Bench() {
    guard.reset();
    context.stop();
    for (auto& thread : threads) thread.join();
  }

  fs::path file(std::string_view relative) const { return dir.path() / relative; }

  // A save of `paths` delivered by the watcher: counted, then handed over with its message type.
  void save(std::vector<fs::path> paths, std::string_view type = "component-update") {
    ++*delivered;
    prepared->changed(FileEvent{std::move(paths)}, type);
  }

  // The number of builds started once it has reached `expected` (or after a second): a build
  // starts on the context's threads a moment after the save that asked for it.
  int builds_started(int expected) const {
    for (int waited = 0; builds.load() < expected && waited < 100; ++waited) std::this_thread::sleep_for(10ms);
    return builds.load();
  }

  // What a page's update request for `sources` gets, asked now.
  std::optional<PreparedUpdate> ask(std::vector<fs::path> sources) {
    std::promise<std::optional<PreparedUpdate>> promise;
    const std::uint64_t seen = snapshots->current()->changes_seen;
    asio::co_spawn(context, prepared->update(sources, seen),
                   [&promise](std::exception_ptr, std::optional<PreparedUpdate> got) { promise.set_value(std::move(got)); });
    return promise.get_future().get();
  }
};

TEST(ChangePreparation, BuildsTheSavedModulesOnceForEveryPageThatAsksAtTheSameSnapshot) {
  Bench bench;
  const auto listener = bench.listeners->subscribe();
  bench.save({bench.file("components/Counter.tsx")});
  // Two pages ask while the update is still being built: they share the one build.
  std::optional<PreparedUpdate> first;
  std::thread other([&] { first = bench.ask({bench.file("components/Counter.tsx")}); });
  const auto second = bench.ask({bench.file("components/Counter.tsx")});
  other.join();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->script, std::optional<std::string>("update script"));
  EXPECT_EQ(second->script, std::optional<std::string>("update script"));
  EXPECT_EQ(bench.builds.load(), 1);

  // Another set of files, or the same files after a later change, was not prepared: the request
  // builds for itself.
  EXPECT_FALSE(bench.ask({bench.file("app/page.tsx")}));
  ++*bench.delivered;
  EXPECT_FALSE(bench.ask({bench.file("components/Counter.tsx")}));
  EXPECT_EQ(bench.builds.load(), 1);
}

TEST(ChangePreparation, SaysWhenNoUpdateBuildsAndPreparesNothingItCannotUse) {
  struct Row {
    std::string_view name;
    bool listening;
    std::vector<std::string> saved;  // project-relative; "/..." stays absolute
    std::string_view type;
    std::optional<std::string> answer;
    bool fail;
    // What the page's request for the saved files gets: nothing prepared, or word that no
    // update builds.
    enum { Nothing, NoUpdate } expected;
    int builds;
    bool warm_workers = true;
  };
  const std::vector<Row> rows = {
      {"an update that does not build", true, {"components/Counter.tsx"}, "component-update", std::nullopt, false, Row::NoUpdate, 1},
      {"a build that fails", true, {"components/Counter.tsx"}, "component-update", "x", true, Row::Nothing, 1},
      {"no page listens", false, {"components/Counter.tsx"}, "component-update", "x", false, Row::Nothing, 0},
      {"a full reload", true, {"components/Counter.tsx"}, "full-reload", "x", false, Row::Nothing, 0},
      {"a file outside the project", true, {"/etc/hostname"}, "component-update", "x", false, Row::Nothing, 0},
      {"a style sheet beside a module", true, {"components/Counter.tsx", "app/globals.css"}, "component-update", "x", false, Row::Nothing, 0},
      {"renderers run as processes of their own", true, {"components/Counter.tsx"}, "component-update", "x", false, Row::Nothing, 0, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Bench bench;
    bench.dir.write("app/globals.css", "body {}\n");
    bench.answer = row.answer;
    bench.fail = row.fail;
    if (!row.warm_workers) set_worker_count(bench.context, 0);
    std::shared_ptr<BroadcastReceiver> listener;
    if (row.listening) listener = bench.listeners->subscribe();
    std::vector<fs::path> saved;
    for (const std::string& file : row.saved) saved.push_back(file.starts_with('/') ? fs::path(file) : bench.file(file));
    bench.save(saved, row.type);
    const auto got = bench.ask(saved);
    switch (row.expected) {
      case Row::Nothing: EXPECT_FALSE(got); break;
      case Row::NoUpdate: ASSERT_TRUE(got); EXPECT_FALSE(got->script); break;
    }
    EXPECT_EQ(bench.builds.load(), row.builds);
  }
}

TEST(ChangePreparation, ASaveWhileBuildsAreUnderWayLeavesAsideWhatWasPreparedForItsFiles) {
  Bench bench;
  const auto listener = bench.listeners->subscribe();
  const fs::path counter = bench.file("components/Counter.tsx");
  const fs::path page = bench.file("app/page.tsx");
  bench.save({counter});
  bench.save({page});
  // Two builds under way: a third save of Counter is not prepared, and what was prepared for its
  // earlier save is not handed out for it.
  bench.save({counter});
  EXPECT_FALSE(bench.ask({counter}));
  EXPECT_EQ(bench.builds_started(2), 2);
}

}  // namespace
}  // namespace tolvek
