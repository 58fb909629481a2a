#include "server/app_snapshot.hpp"

#include <atomic>
#include <fstream>
#include <iterator>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "server/app_state.hpp"
#include "server/live/file_watcher.hpp"
#include "server/node/jobs.hpp"
#include "server/node/renderer.hpp"
#include "server/page/css.hpp"
#include "server/request_handling.hpp"
#include "server/node/test_env.hpp"
#include "server/test_http.hpp"
#include "support/test_dir.hpp"

namespace tolvek {
namespace {

namespace fs = std::filesystem;
using test_http::get;
using test_http::TestServer;

constexpr std::string_view kPage = "export default function Page() { return null; }\n";

// What a request could cost in looking at the application: route discoveries, .env reads,
// walks for style sheets, resolutions of a route's files and public-folder look-ups so far in
// this process.
struct Lookups {
  std::uint64_t discoveries = route_discoveries();
  std::uint64_t env_reads = project_env_reads();
  std::uint64_t css_walks = tolvek::css_walks();
  std::uint64_t route_files = route_file_resolutions();
  std::uint64_t public_probes = public_file_probes();
  bool operator==(const Lookups&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Lookups& lookups) {
  return out << "{discoveries " << lookups.discoveries << ", env reads " << lookups.env_reads << ", css walks "
             << lookups.css_walks << ", route files " << lookups.route_files << ", public probes "
             << lookups.public_probes << "}";
}

// A change feed the test moves by hand.
struct HandFeed {
  std::shared_ptr<std::atomic<std::uint64_t>> delivered = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<bool>> pending = std::make_shared<std::atomic<bool>>(false);
  ChangeFeed feed() const {
    return ChangeFeed{[delivered = delivered] { return delivered->load(); }, [pending = pending] { return pending->load(); }};
  }
};

std::string route_paths(const AppSnapshot& snapshot) {
  if (!snapshot.routes) return "error: " + snapshot.routes.error().text();
  std::string paths;
  for (const RouteEntry& route : (*snapshot.routes)->routes) paths += route.path + " ";
  return paths;
}

TEST(AppSnapshots, AreMadeAgainOnlyWhenTheFeedReportsOrAnnouncesAChange) {
  test_env::ScopedEnv on("TOLVEK_SNAPSHOT", nullptr);
  TestDir dir;
  dir.write("app/page.tsx", kPage);
  AppSnapshots snapshots(ServerConfig::dev(dir.path(), "127.0.0.1", 0), nullptr);
  HandFeed hand;
  snapshots.follow(hand.feed());
  const auto first = snapshots.current();
  EXPECT_EQ(route_paths(*first), "/ ");

  // Quiet: the same snapshot, nothing looked at.
  dir.write("app/about/page.tsx", kPage);
  const Lookups quiet;
  EXPECT_EQ(snapshots.current(), first);
  EXPECT_EQ(Lookups(), quiet);

  struct Row {
    std::string_view why;
    std::string_view route;
    std::uint64_t delivered;
    bool pending;
  };
  const Row rows[] = {
      // A save the watcher has not handed over yet: the request right after it must see it.
      {"changes on their way", "coming", 0, true},
      {"changes delivered", "delivered", 1, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    const auto before = snapshots.current();
    dir.write("app/" + std::string(row.route) + "/page.tsx", kPage);
    hand.delivered->store(row.delivered);
    hand.pending->store(row.pending);
    const auto after = snapshots.current();
    EXPECT_NE(after, before);
    EXPECT_GT(after->generation, before->generation);
    EXPECT_NE(route_paths(*after).find("/" + std::string(row.route) + " "), std::string::npos)
        << route_paths(*after);
    hand.pending->store(false);
  }
  // Once delivered and quiet again, the snapshot holds.
  const auto settled = snapshots.current();
  EXPECT_EQ(snapshots.current(), settled);
}

TEST(AppSnapshots, ARequestRightAfterASaveSeesItThroughTheWatcher) {
  test_env::ScopedEnv on("TOLVEK_SNAPSHOT", nullptr);
  TestDir dir;
  dir.write("app/page.tsx", kPage);
  const ServerConfig config = ServerConfig::dev(dir.path(), "127.0.0.1", 0);
  AppSnapshots snapshots(config, nullptr);
  auto watcher = create_platform_watcher([](const FileEvent*, const std::string*) {});
  ASSERT_TRUE(watcher.has_value()) << watcher.error();
  ASSERT_TRUE((*watcher)->watch(config.app_dir).has_value());
  snapshots.follow(ChangeFeed{[w = watcher->get()] { return w->delivered(); }, [w = watcher->get()] { return w->pending(); }});
  // Each save is followed at once by a request, well within the watcher's gathering time.
  for (int i = 0; i < 20; ++i) {
    const std::string name = "p" + std::to_string(i);
    dir.write("app/" + name + "/page.tsx", kPage);
    const std::string paths = route_paths(*snapshots.current());
    EXPECT_NE(paths.find("/" + name + " "), std::string::npos) << "save " << i << ": " << paths;
  }
}

TEST(AppSnapshots, KeepTheErrorOfABrokenApplicationUntilAChangeFixesIt) {
  test_env::ScopedEnv on("TOLVEK_SNAPSHOT", nullptr);
  TestDir dir;
  dir.write("app/page.tsx", kPage);
  dir.write("app/page.jsx", kPage);  // two pages for one path
  dir.write(".env", "BROKEN=\xff\n");
  auto state = make_app_state(ServerConfig::dev(dir.path(), "127.0.0.1", 0));
  HandFeed hand;
  state->snapshots->follow(hand.feed());

  const auto discovered = discover_routes(dir.path() / "app");
  ASSERT_FALSE(discovered.has_value());
  const std::string conflict = discovered.error().text();
  const std::string unreadable_env = node_command(dir.path()).error().text();
  const Lookups before;
  for (int i = 0; i < 3; ++i) {
    const auto routes = current_routes(*state);
    ASSERT_FALSE(routes.has_value());
    EXPECT_EQ(routes.error().text(), conflict);
  }
  const auto snapshot = state->snapshots->current();
  ASSERT_FALSE(snapshot->env.has_value());
  EXPECT_EQ(snapshot->env.error().text(), unreadable_env);
  EXPECT_EQ(Lookups(), before) << "the error is kept, not looked for again";

  fs::remove(dir.path() / "app/page.jsx");
  dir.write(".env", "FIXED=1\n");
  hand.delivered->store(1);
  const auto fixed = current_routes(*state);
  ASSERT_TRUE(fixed.has_value()) << fixed.error().text();
  EXPECT_EQ(fixed->manifest().routes.size(), 1u);
  EXPECT_EQ(*fixed->snapshot->env, (std::map<std::string, std::string>{{"FIXED", "1"}}));
}

TEST(AppSnapshots, ProductionRequestsDiscoverNoRoutesReadNoEnvAndWalkNoStyleSheets) {
  test_env::ScopedEnv on("TOLVEK_SNAPSHOT", nullptr);
  test_env::ScopedEnv no_override("TOLVEK_SSR_RENDERER", nullptr);
  test_env::FakeRendererProject project({"ssr-renderer.mjs"});
  test_env::ScopedCwd cwd(project.root());
  project.dir().write(".tolvek/server/app/page.tsx", kPage);
  project.dir().write(".tolvek/server/app/layout.tsx", kPage);
  project.dir().write(".tolvek/server/app/blog/[slug]/page.tsx", kPage);
  project.dir().write(".tolvek/server/app/site.css", "body{color:teal}");
  project.dir().write(".tolvek/build.json", "{}");
  project.dir().write(".env", "GREETING=hi\n");
  project.replay(R"({"ok":true,"html":"<p>page</p>"})");
  TestServer server(ServerConfig::production(project.root(), "127.0.0.1", 0));
  const auto first = get(server.port(), "/");
  ASSERT_EQ(first.status, 200u) << first.body;
  EXPECT_NE(first.body.find("body{color:teal}"), std::string::npos);

  ASSERT_EQ(get(server.port(), "/blog/first").status, 200u);

  // Neither the route files of a page nor a public file for a path that names none are looked
  // for again, for the same page or another of the same route.
  const Lookups before;
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(get(server.port(), "/?n=" + std::to_string(i)).status, 200u);
    EXPECT_EQ(get(server.port(), "/blog/post-" + std::to_string(i)).status, 200u);
    EXPECT_EQ(get(server.port(), "/missing").status, 404u);
    EXPECT_EQ(get(server.port(), "/__tolvek/trace?path=/").status, 200u);
  }
  EXPECT_EQ(Lookups(), before);

  // The build's public folder, made after the start, and a name that comes into it later are
  // both served from the next request, without a new build.
  project.dir().write(".tolvek/assets/robots.txt", "User-agent: *\n");
  const auto robots = get(server.port(), "/robots.txt");
  EXPECT_EQ(robots.status, 200u);
  EXPECT_EQ(robots.body, "User-agent: *\n");
  project.dir().write(".tolvek/assets/blog/logo.svg", "<svg/>");
  const auto logo = get(server.port(), "/blog/logo.svg");
  EXPECT_EQ(logo.status, 200u);
  EXPECT_EQ(logo.body, "<svg/>");

  // A route added to the build output without a new build is not served; a new build is, from
  // the very next request.
  project.dir().write(".tolvek/server/app/about/page.tsx", kPage);
  EXPECT_EQ(get(server.port(), "/about").status, 404u);
  fs::remove(project.root() / ".tolvek/build.json");
  project.dir().write(".tolvek/build.json", "{ }");
  EXPECT_EQ(get(server.port(), "/about").status, 200u);
}

}  // namespace
}  // namespace tolvek

namespace tolvek {
namespace {

// An app whose Tailwind CLI (a script) logs each run to the returned file, takes `seconds`, and
// prints "a{color:red}".
fs::path app_with_a_slow_style_sheet(TestDir& dir, std::string_view seconds) {
  dir.write("app/page.tsx", kPage);
  dir.write("app/globals.css", "@import \"tailwindcss\";");
  const fs::path runs = dir.path() / "runs.txt";
  const fs::path cli = dir.write("node_modules/.bin/tailwindcss", "#!/bin/sh\necho run >> '" + runs.string() +
                                                                       "'\nsleep " + std::string(seconds) +
                                                                       "\nprintf 'a{color:red}'\n");
  fs::permissions(cli, fs::perms::owner_all);
  return runs;
}

// The completion of a `css()` coroutine that appends its style sheet, or "error: " and the
// failure's text, to `answers`.
auto answer_into(std::vector<std::string>& answers) {
  return [&answers](std::exception_ptr failure, std::expected<std::string, TolvekError> css) {
    if (failure) std::rethrow_exception(failure);
    answers.push_back(css ? *css : "error: " + css.error().text());
  };
}

std::string runs_logged(const fs::path& runs) {
  std::ifstream run_log(runs);
  return std::string((std::istreambuf_iterator<char>(run_log)), std::istreambuf_iterator<char>());
}

// Regression: requests that arrived together before the style sheet was collected each ran the
// Tailwind CLI, so a restarted instance taking a burst of requests ran it once per request and,
// on a busy machine, every one of them passed its deadline. One collection now serves them all.
TEST(AppSnapshots, RequestsArrivingTogetherShareOneCollectionOfTheStyleSheet) {
  test_env::ScopedEnv on("TOLVEK_SNAPSHOT", nullptr);
  TestDir dir;
  const fs::path runs = app_with_a_slow_style_sheet(dir, "0.3");
  AppSnapshots snapshots(ServerConfig::dev(dir.path(), "127.0.0.1", 0), nullptr);
  const auto snapshot = snapshots.current();

  boost::asio::io_context context;
  std::vector<std::string> answers;
  for (int request = 0; request < 5; ++request) {
    boost::asio::co_spawn(context, snapshot->css(), answer_into(answers));
  }
  context.run();
  EXPECT_EQ(answers, std::vector<std::string>(5, "a{color:red}\n"));
  EXPECT_EQ(runs_logged(runs), "run\n");
}

// Regression: the collection ran inside the request that started it, so a client that gave up
// before a slow first collection ended stopped it; the next request started it again, and on a
// busy machine, with clients that wait 2 s, no request was ever served.
TEST(AppSnapshots, TheCollectionOfTheStyleSheetOutlivesTheRequestThatStartedIt) {
  test_env::ScopedEnv on("TOLVEK_SNAPSHOT", nullptr);
  TestDir dir;
  const fs::path runs = app_with_a_slow_style_sheet(dir, "0.4");
  AppSnapshots snapshots(ServerConfig::dev(dir.path(), "127.0.0.1", 0), nullptr);
  const auto snapshot = snapshots.current();

  boost::asio::io_context context;
  std::vector<std::string> answers;
  const auto keep = answer_into(answers);
  boost::asio::cancellation_signal leave;
  boost::asio::co_spawn(context, snapshot->css(), boost::asio::bind_cancellation_slot(leave.slot(), keep));
  boost::asio::steady_timer left(context, std::chrono::milliseconds(100));
  left.async_wait([&](boost::system::error_code) {
    leave.emit(boost::asio::cancellation_type::terminal);
    boost::asio::co_spawn(context, snapshot->css(), keep);
  });
  context.run();
  EXPECT_EQ(answers, (std::vector<std::string>{"error: The request ended while the style sheet was collected",
                                               "a{color:red}\n"}));
  EXPECT_EQ(runs_logged(runs), "run\n");
}

}  // namespace
}  // namespace tolvek
