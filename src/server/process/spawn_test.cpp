#include "server/process/spawn.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "server/process/process_guardian.hpp"
#include "server/process/test_signals.hpp"
#include "support/test_dir.hpp"

namespace tolvek {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// What /proc shows of a running child: its signal masks, open descriptors (each with what it
// refers to), whether it leads its own group, and its environment.
struct Seen {
  std::string signals;       // the SigBlk and SigIgn lines
  std::string descriptors;   // "0=/dev/null 1=pipe:[...] ..."
  bool own_group = false;
  std::vector<std::string> environment;
};

std::string target_of(const fs::path& link) {
  std::error_code ec;
  return fs::read_symlink(link, ec).string();
}

Seen look_at(pid_t pid) {
  const fs::path proc = "/proc/" + std::to_string(pid);
  // vfork returns while exec is still setting the new program up, and the program's start-up
  // opens files of its own for a moment (locale data): look once it sleeps.
  const auto asleep = [&] {
    const std::string stat = read_text(proc / "stat");
    const std::size_t close = stat.rfind(')');
    return close != std::string::npos && stat.substr(close + 2, 1) == "S" && !read_text(proc / "environ").empty();
  };
  for (int i = 0; i < 400 && !asleep(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  Seen seen;
  std::istringstream status(read_text(proc / "status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("SigBlk:") || line.starts_with("SigIgn:")) seen.signals += line + "\n";
  }
  std::set<int> fds;
  for (const auto& entry : fs::directory_iterator(proc / "fd")) fds.insert(std::stoi(entry.path().filename().string()));
  for (const int fd : fds) seen.descriptors += std::to_string(fd) + "=" + target_of(proc / "fd" / std::to_string(fd)) + " ";
  std::istringstream stat(read_text(proc / "stat"));
  std::string field;
  for (int i = 0; i < 5; ++i) stat >> field;  // pid, name, state, parent, group (names here hold no space)
  seen.own_group = field == std::to_string(pid);
  std::istringstream environ_text(read_text(proc / "environ"));
  for (std::string entry; std::getline(environ_text, entry, '\0');) seen.environment.push_back(entry);
  return seen;
}

// What our own descriptor `fd` refers to, as the child's /proc shows it.
std::string target_of_own(int fd) { return target_of("/proc/self/fd/" + std::to_string(fd)); }

// Reaps `pid`, which the test started through `spawn`, and returns its wait status.
int reap(pid_t pid, bool own_group) {
  if (own_group) release_process_group(pid);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  forget_own_child(pid);
  return status;
}

constexpr const char* kSignalsClean = "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n";

// Every child of the server starts clean, whoever starts it: no handler, ignored or blocked
// signal of the thread that started it, no descriptor of the server's but the three it is given
// (a descriptor left without close-on-exec included), and the group and death signal it asks for.
TEST(Spawn, EveryUsersPlanStartsItsChildClean) {
  struct Row {
    const char* user;
    bool own_group;
    bool dies_with_server;
    bool marked;
    bool piped_input;     // a warm worker reads its jobs on standard input
    bool server_streams;  // an editor writes to the server's terminal
  };
  const Row rows[] = {
      {"a renderer run to completion", true, true, true, false, false},
      {"a warm worker", true, true, true, true, false},
      {"the editor", false, false, false, false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.user);
    auto input = make_pipe();
    auto output = make_pipe();
    ASSERT_TRUE(input && output);
    const UniqueFd leaked(open("/dev/null", O_RDONLY));  // no close-on-exec, on purpose
    auto environment = child_environment({{"TOLVEK_SPAWN_TEST", "1"}}, row.marked);
    ASSERT_TRUE(environment);
    SpawnPlan plan{"sleep", {"30"}, std::move(*environment), std::nullopt,
                   {row.piped_input ? input->read.get() : -1, row.server_streams ? STDOUT_FILENO : output->write.get(),
                    row.server_streams ? STDERR_FILENO : output->write.get()},
                   row.own_group, row.dies_with_server};
    // Started and looked at from a thread of its own, which then ends as a server's never do
    // before the server: a child asking to die with the server dies with that thread.
    pid_t pid = -1;
    Seen seen;
    std::thread starter([&] {
      test_signals::ServerLikeSignals server_like;
      const auto started = spawn(plan);
      if (!started) return;
      pid = *started;
      seen = look_at(pid);
    });
    starter.join();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(seen.signals, kSignalsClean);
    const std::string null = "/dev/null";
    const std::string expected_descriptors =
        "0=" + (row.piped_input ? target_of_own(input->read.get()) : null) + " 1=" +
        (row.server_streams ? target_of_own(STDOUT_FILENO) : target_of_own(output->write.get())) + " 2=" +
        (row.server_streams ? target_of_own(STDERR_FILENO) : target_of_own(output->write.get())) + " ";
    EXPECT_EQ(seen.descriptors, expected_descriptors);
    EXPECT_EQ(seen.own_group, row.own_group);
    ASSERT_FALSE(seen.environment.empty());
    EXPECT_EQ(seen.environment.front() == renderer_mark(), row.marked);
    EXPECT_EQ(seen.environment.back(), "TOLVEK_SPAWN_TEST=1");

    if (!row.dies_with_server) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "ended with the thread that started it";
      kill(pid, SIGTERM);
    }
    const int status = reap(pid, row.own_group);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), row.dies_with_server ? SIGKILL : SIGTERM);
  }
}

// The guardian's code runs in the child in place of a program: its streams are the ones given,
// nothing else of the server's is open, no signal is left ignored, and it stays in the server's
// group. Its signals stay blocked until it has chosen its own.
[[noreturn]] void say_ready_then_wait() {
  (void)!write(STDOUT_FILENO, "r", 1);
  for (;;) pause();
}

TEST(Spawn, AnEntryRunsInAChildWithOnlyItsStreams) {
  auto input = make_pipe();
  auto output = make_pipe();
  ASSERT_TRUE(input && output);
  const UniqueFd leaked(open("/dev/null", O_RDONLY));
  test_signals::ServerLikeSignals server_like;
  SpawnPlan plan;
  plan.streams = {input->read.get(), output->write.get(), -1};
  plan.entry = say_ready_then_wait;
  const auto pid = spawn(plan);
  ASSERT_TRUE(pid);
  char ready = 0;
  ASSERT_EQ(read(output->read.get(), &ready, 1), 1);
  const Seen seen = look_at(*pid);
  EXPECT_TRUE(seen.signals.ends_with("SigIgn:\t0000000000000000\n")) << seen.signals;
  EXPECT_EQ(seen.descriptors, "0=" + target_of_own(input->read.get()) + " 1=" + target_of_own(output->write.get()) +
                                  " 2=/dev/null ");
  EXPECT_FALSE(seen.own_group);
  kill(*pid, SIGKILL);
  reap(*pid, false);
}

// Failures are the system's own errors, as exec would give them, found before the child runs
// where they can be.
TEST(Spawn, FailsWithTheSystemsError) {
  TestDir dir;
  const fs::path plain = dir.write("bin/tolvek-not-executable", "echo never\n");
  struct Row {
    const char* why;
    SpawnPlan plan;
    std::errc error;
    const char* message;
  };
  Row rows[] = {
      {"a program not on the search path", {"tolvek-no-such-program"}, std::errc::no_such_file_or_directory,
       "No such file or directory"},
      {"no program at all", {""}, std::errc::no_such_file_or_directory, "No such file or directory"},
      {"a file that may not be run", {plain.string()}, std::errc::permission_denied, "Permission denied"},
      {"a NUL byte in the program", {std::string("sh\0x", 4)}, std::errc::invalid_argument, "Invalid argument"},
      {"a NUL byte in an argument", {"true", {std::string("a\0b", 3)}}, std::errc::invalid_argument,
       "Invalid argument"},
      {"a NUL byte in the environment", {"true", {}, {std::string("A=1\0B=2", 7)}}, std::errc::invalid_argument,
       "Invalid argument"},
      // Linux takes at most 128 KiB in one argument.
      {"an argument too long for exec", {"true", {std::string(200000, 'x')}}, std::errc::argument_list_too_long,
       "Argument list too long"},
      {"a working directory that is missing", {"true", {}, {}, dir.path() / "gone"},
       std::errc::no_such_file_or_directory, "No such file or directory"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    const auto started = spawn(row.plan);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), row.error);
    EXPECT_EQ(started.error().message(), row.message);
  }
  // On the search path, the file that may not be run is refused the same way.
  const std::string path = (dir.path() / "bin").string();
  const char* old_path = getenv("PATH");
  const std::string saved = old_path ? old_path : "";
  setenv("PATH", path.c_str(), 1);
  const auto searched = spawn(SpawnPlan{"tolvek-not-executable"});
  setenv("PATH", saved.c_str(), 1);
  ASSERT_FALSE(searched);
  EXPECT_EQ(searched.error().message(), "Permission denied");
}

// A script without "#!" runs through /bin/sh, as the shell would run it.
TEST(Spawn, RunsAScriptWithoutInterpreterLineThroughTheShell) {
  TestDir dir;
  const fs::path script = dir.write("script", "echo ran > \"$1\"\n");
  fs::permissions(script, fs::perms::owner_all);
  const auto pid = spawn(SpawnPlan{script.string(), {(dir.path() / "out").string()}});
  ASSERT_TRUE(pid);
  const int status = reap(*pid, false);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(read_text(dir.path() / "out"), "ran\n");
}

TEST(ChildEnvironment, MergesOverTheServersAndMarksWhenAsked) {
  setenv("TOLVEK_SPAWN_KEPT", "server", 1);
  setenv("TOLVEK_SPAWN_OVERRIDDEN", "server", 1);
  // A server started by another server's renderer inherits that one's mark: its children carry
  // its own instead.
  const std::string mark_name = renderer_mark().substr(0, renderer_mark().find('='));
  setenv(mark_name.c_str(), "someone-else", 1);
  const auto marked = child_environment({{"TOLVEK_SPAWN_OVERRIDDEN", "child"}}, true);
  const auto unmarked = child_environment({}, false);
  unsetenv(mark_name.c_str());
  unsetenv("TOLVEK_SPAWN_KEPT");
  unsetenv("TOLVEK_SPAWN_OVERRIDDEN");
  ASSERT_TRUE(marked && unmarked);
  const auto count = [](const std::vector<std::string>& list, const std::string& entry) {
    return std::ranges::count(list, entry);
  };
  EXPECT_EQ(marked->front(), renderer_mark());
  EXPECT_EQ(count(*marked, mark_name + "=someone-else"), 0);
  EXPECT_EQ(count(*marked, "TOLVEK_SPAWN_KEPT=server"), 1);
  EXPECT_EQ(count(*marked, "TOLVEK_SPAWN_OVERRIDDEN=server"), 0);
  EXPECT_EQ(count(*marked, "TOLVEK_SPAWN_OVERRIDDEN=child"), 1);
  EXPECT_EQ(count(*unmarked, renderer_mark()), 0);
  EXPECT_EQ(count(*unmarked, mark_name + "=someone-else"), 1);

  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"", "x"}, {"A=B", "x"}, {std::string("A\0B", 3), "x"}, {"A", std::string("x\0y", 3)}}) {
    const auto refused = child_environment({{name, value}}, false);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error(), std::errc::invalid_argument);
  }
}

}  // namespace
}  // namespace tolvek
