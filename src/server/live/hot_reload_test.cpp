/*
 * Tests how messages are typed and serialised, how the client script is parsed, read and
 * installed, which folders are watched, and how `start_watcher` behaves from end to end against
 * real temporary directories. `Inbox` gathers messages that arrive on the watcher's thread under a
 * mutex. It lets a test block until the next message arrives, with a timeout, or check that
 * nothing arrived for a while. The watcher tests canonicalise their temporary root so that the
 * expected absolute paths match the reported ones text for text.
 */
#include "server/live/hot_reload.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "support/test_dir.hpp"

namespace tolvek {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(HmrMessage, TypeFromThePaths) {
  struct Case {
    std::vector<fs::path> paths;
    std::string_view type;
  };
  // Each case pairs the paths of one event with the type expected; the trailing comments give the
  // rule that case pins down.
  const Case cases[] = {
      {{"/p/app/globals.css"}, "css-update"},
      {{"/p/styles/App.CSS"}, "css-update"},         // extension compared case-insensitively
      {{"/p/public/site.css"}, "css-update"},        // even outside the page's style sheets
      {{"/p/app/blog/page.tsx"}, "component-update"},
      {{"/p/components/Button.TSX"}, "component-update"},
      {{"/p/app/x.css", "/p/app/page.tsx"}, "component-update"},  // not every path is CSS
      {{"/p/server/db.ts"}, "full-reload"},
      {{"/p/lib/util.ts"}, "full-reload"},
      {{"/home/app/lib/util.ts"}, "component-update"},  // "app" anywhere in the absolute path
      {{"/p/Components/x.tsx"}, "full-reload"},         // folder names are case-sensitive
      {{"/p/app/.css"}, "full-reload"},                 // a dot file has no extension
      {{"/p/app/readme.md"}, "full-reload"},
      {{}, "full-reload"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hmr_message_type(FileEvent{c.paths}), c.type) << testing::PrintToString(c.paths);
  }
}

// Exact strings are compared, so these tests fix the key order, the absence of spaces, and the
// empty array for an event without paths.
TEST(HmrMessage, CompactWithPathsBeforeType) {
  EXPECT_EQ(hmr_message(FileEvent{{"/p/app/globals.css"}}),
            R"({"paths":["/p/app/globals.css"],"type":"css-update"})");
  EXPECT_EQ(hmr_message(FileEvent{{"/p/caf\xE9.js"}}),
            "{\"paths\":[\"/p/caf\xEF\xBF\xBD.js\"],\"type\":\"full-reload\"}");
  EXPECT_EQ(hmr_message(FileEvent{}), R"({"paths":[],"type":"full-reload"})");
}

TEST(HmrClient, PartsMakeBothScriptElements) {
  struct Case {
    std::string_view why, text, reconnecting, once, error;
  };
  // In the second case the handlers part ends without a line feed, so the connect line follows it
  // on the same line, giving "(() => {  again();".
  const Case cases[] = {
      {"the file's own comment stays out; each part keeps its lines whole",
       "// about the client\n// @part handlers\n(() => {\n  h();\n// @part connect-again\n  again();\n"
       "// @part connect-once\n  once();\n// @part end\n})();\n",
       "<script>\n(() => {\n  h();\n  again();\n})();\n</script>", "<script>\n(() => {\n  h();\n  once();\n})();\n</script>", ""},
      {"parts may come in any order, and the last line may lack its line feed",
       "// @part end\n})();\n// @part connect-once\n  once();\n// @part connect-again\n  again();\n// @part handlers\n(() => {",
       "<script>\n(() => {  again();\n})();\n</script>", "<script>\n(() => {  once();\n})();\n</script>", ""},
      {"a marker must open its line: one inside the code is code",
       "// @part handlers\nx(); // @part end\n// @part connect-again\n// @part connect-once\n// @part end\n",
       "<script>\nx(); // @part end\n</script>", "<script>\nx(); // @part end\n</script>", ""},
      {"a missing part", "// @part handlers\n// @part connect-again\n// @part end\n", "", "",
       "the part \"connect-once\" is missing"},
      {"a part twice", "// @part handlers\n// @part end\n// @part handlers\n", "", "", "the part \"handlers\" appears twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const auto client = parse_hmr_client(c.text);
    // A case with error text expects failure and compares only the message; the other cases expect
    // both script forms.
    if (!c.error.empty()) {
      ASSERT_FALSE(client);
      EXPECT_EQ(client.error(), c.error);
      continue;
    }
    ASSERT_TRUE(client) << client.error();
    EXPECT_EQ(client->reconnecting, c.reconnecting);
    EXPECT_EQ(client->once, c.once);
  }
}

TEST(HmrClient, ReadFailuresNameTheFile) {
  TestDir dir;
  const auto missing = read_hmr_client(dir.path() / "hot-reload-client.js");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "Failed to read the hot-reload client " + (dir.path() / "hot-reload-client.js").string());
  // The cause is checked separately from the text, since the read error carries the underlying
  // `errc`.
  EXPECT_EQ(missing.error().cause(), std::errc::no_such_file_or_directory);

  // Only handlers is present, and connect-again is the first required part checked after it, so it
  // is the one named.
  dir.write("hot-reload-client.js", "// @part handlers\n");
  const auto damaged = read_hmr_client(dir.path() / "hot-reload-client.js");
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().text(), "The hot-reload client " + (dir.path() / "hot-reload-client.js").string() +
                                        " is damaged: the part \"connect-again\" is missing; reinstall the tolvek package");
}

TEST(HmrClient, TheInstalledClientServesEveryPageAndTheSwitchesPickItsForm) {
  // This must hold before any install in the test process: the installed client is a process-wide
  // static that later tests would see.
  EXPECT_EQ(hmr_client_script(), "");  // nothing before start-up installs it
  install_hmr_client({"<script>\nagain</script>", "<script>\nonce</script>"});
  constexpr std::string_view kReload = "globalThis.__TOLVEK_HMR_RELOAD_ON_FAILURE__ = true;\n";
  struct Case {
    const char* reconnect;  // TOLVEK_HMR_RECONNECT, null for unset
    const char* overlay;    // TOLVEK_HMR_OVERLAY, null for unset
    std::string script;
  };
  // The case with "1" for both shows that only "0" switches anything off; each case sets or unsets
  // both variables, so no case inherits a setting from the one before.
  for (const Case& c : {Case{nullptr, nullptr, "<script>\nagain</script>"},
                        Case{"0", nullptr, "<script>\nonce</script>"},
                        Case{"1", "1", "<script>\nagain</script>"},
                        // A failed update reloads the page, in either form.
                        Case{nullptr, "0", "<script>\n" + std::string(kReload) + "again</script>"},
                        Case{"0", "0", "<script>\n" + std::string(kReload) + "once</script>"}}) {
    c.reconnect ? setenv("TOLVEK_HMR_RECONNECT", c.reconnect, 1) : unsetenv("TOLVEK_HMR_RECONNECT");
    c.overlay ? setenv("TOLVEK_HMR_OVERLAY", c.overlay, 1) : unsetenv("TOLVEK_HMR_OVERLAY");
    EXPECT_EQ(hmr_client_script(), c.script) << (c.reconnect ? c.reconnect : "unset") << " "
                                             << (c.overlay ? c.overlay : "unset");
  }
  // Both variables are cleared so that later tests run with the defaults.
  unsetenv("TOLVEK_HMR_RECONNECT");
  unsetenv("TOLVEK_HMR_OVERLAY");
}

TEST(WatchPaths, ExistingDirectoriesInOrder) {
  TestDir dir;
  fs::create_directories(dir.path() / "public");
  fs::create_directories(dir.path() / "server");
  fs::create_directories(dir.path() / "app");
  // No components folder is created, so it is left out; the rest follow the fixed order app,
  // components, server, public rather than the order in which they were created.
  const auto paths = watch_paths(ServerConfig::dev(dir.path(), "localhost", 0));
  EXPECT_EQ(paths, (std::vector<fs::path>{dir.path() / "app", dir.path() / "server", dir.path() / "public"}));
}

// Collects the messages a watcher sends and lets a test wait for the next one.
class Inbox {
 public:
  std::function<void(std::string)> sender() {
    // Runs on the watcher's thread; `notify_all` wakes a test blocked in `next` or `quiet_for`.
    return [this](std::string message) {
      std::lock_guard lock(mutex_);
      messages_.push_back(std::move(message));
      ready_.notify_all();
    };
  }
  std::string next() {
    std::unique_lock lock(mutex_);
    // After 5 s the result is "(timeout)", so a missing message shows up as a failed comparison
    // rather than a hung test.
    if (!ready_.wait_for(lock, 5s, [this] { return !messages_.empty(); })) return "(timeout)";
    std::string message = std::move(messages_.front());
    messages_.pop_front();
    return message;
  }
  bool quiet_for(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    // True when no message arrived within `wait`. Nothing is consumed, so a message that did
    // arrive is still there for `next`.
    return !ready_.wait_for(lock, wait, [this] { return !messages_.empty(); });
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::string> messages_;
};

TEST(Watcher, ReportsChangesBelowEveryWatchedDirectory) {
  TestDir dir;
  // Messages carry the paths the watcher reports, so the expected strings are built from the
  // canonical root.
  const fs::path root = fs::canonical(dir.path());
  dir.write("app/page.tsx", "a");
  dir.write("components/Button.tsx", "b");
  dir.write("server/db.ts", "c");
  Inbox inbox;
  auto watcher = start_watcher({root / "app", root / "components", root / "server"}, inbox.sender());
  ASSERT_TRUE(watcher) << watcher.error().text();
  // Files that already exist when watching starts produce no events.
  EXPECT_TRUE(inbox.quiet_for(100ms)) << "existing files are not reported";

  auto message = [](const fs::path& p, const char* type) {
    return R"({"paths":[")" + p.string() + R"("],"type":")" + type + R"("})";
  };
  dir.write("app/globals.css", "body{}");
  EXPECT_EQ(inbox.next(), message(root / "app/globals.css", "css-update"));
  dir.write("components/Button.tsx", "changed");
  EXPECT_EQ(inbox.next(), message(root / "components/Button.tsx", "component-update"));
  dir.write("server/db.ts", "changed");
  EXPECT_EQ(inbox.next(), message(root / "server/db.ts", "full-reload"));
  fs::remove(root / "server/db.ts");
  EXPECT_EQ(inbox.next(), message(root / "server/db.ts", "full-reload"));
  // A rename arrives as two messages, old path first, each typed by its own path.
  fs::rename(root / "app/page.tsx", root / "app/home.tsx");
  EXPECT_EQ(inbox.next(), message(root / "app/page.tsx", "component-update"));
  EXPECT_EQ(inbox.next(), message(root / "app/home.tsx", "component-update"));
}

TEST(Watcher, WatchesDirectoriesCreatedLater) {
  TestDir dir;
  const fs::path root = fs::canonical(dir.path());
  fs::create_directories(root / "app");
  Inbox inbox;
  auto watcher = start_watcher({root / "app"}, inbox.sender());
  ASSERT_TRUE(watcher);
  // Creating two levels at once tests that directories created after watching began are watched
  // too.
  fs::create_directories(root / "app/blog/[slug]");
  // The nested folder may be reported by its own watch or found by the scan of the new parent.
  std::string first = inbox.next();
  EXPECT_NE(first.find(root.string() + "/app/blog"), std::string::npos) << first;
  while (!inbox.quiet_for(200ms)) inbox.next();
  dir.write("app/blog/[slug]/page.tsx", "x");
  EXPECT_EQ(inbox.next(),
            R"({"paths":[")" + (root / "app/blog/[slug]/page.tsx").string() + R"("],"type":"component-update"})");
}

TEST(Watcher, FailuresNameThePath) {
  TestDir dir;
  Inbox inbox;
  // Watching a path that does not exist fails the whole start, and the platform's error text
  // follows the path.
  auto watcher = start_watcher({dir.path() / "missing"}, inbox.sender());
  ASSERT_FALSE(watcher);
  EXPECT_EQ(watcher.error().text(), "Failed to watch " + (dir.path() / "missing").string() +
                                        ": No such file or directory");
}

}  // namespace
}  // namespace tolvek
