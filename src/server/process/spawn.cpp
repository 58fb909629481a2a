// The one way the server starts a child. A program starts through vfork and exec: the parent's
// memory is never copied, and between vfork and exec the child makes system calls only, so no
// lock another thread held at the fork can stall it. Everything the child needs (argument and
// environment arrays, the program's path) is prepared before.

#include "server/process/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "server/process/process_guardian.hpp"

extern char** environ;

namespace tolvek {
namespace {

std::error_code system_error(int value) { return {value, std::system_category()}; }

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// `program` as exec would find it through the server's search path: the first executable regular
// file. EACCES when only files that cannot be run were found, ENOENT when none.
std::expected<std::string, std::error_code> find_program(const std::string& program) {
  if (program.empty()) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/bin:/usr/bin";
  bool refused = false;
  for (;;) {
    const std::size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    const std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + program;
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      refused = true;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::unexpected(system_error(refused ? EACCES : ENOENT));  // as exec reports them
}

// What the child's side reads: pointers into memory the parent prepared.
struct Prepared {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* shell_argv = nullptr;  // /bin/sh running `path`, for a script without "#!"
  char* const* envp = nullptr;
  const char* working_dir = nullptr;  // null: inherited
  std::array<int, 3> streams{-1, -1, -1};
  bool own_group = false;
  bool dies_with_server = false;
  pid_t parent = 0;
  ChildEntry entry = nullptr;
};

// Ends a child whose preparation failed, with the reason where the parent will see it.
[[noreturn]] void fail(volatile int* failure) {
  *failure = errno;
  _exit(127);
}

// The child's side: system calls only. Returns only through exec, the entry, or `_exit(127)` with
// the reason in `*failure` (seen by the parent after vfork).
[[noreturn]] void become_child(const Prepared& plan, volatile int* failure) {
  // Handlers of the server's are not the child's, nor are the signals it ignores. Every signal
  // stays blocked (the parent blocked them across the fork) until this is done.
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &standard, nullptr);
  if (plan.own_group && setpgid(0, 0) != 0) fail(failure);
  if (plan.dies_with_server) {
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(failure);
    if (getppid() != plan.parent) _exit(127);  // the server died before the line above
  }
  // Copies above 2 first, so that a stream given as another's number (1 as 2) is not lost.
  std::array<int, 3> copies{};
  int null = -1;
  for (int target = 0; target < 3; ++target) {
    int source = plan.streams[target];
    if (source < 0) {
      if (null < 0 && (null = open("/dev/null", O_RDWR | O_CLOEXEC)) < 0) fail(failure);
      source = null;
    }
    if ((copies[target] = fcntl(source, F_DUPFD_CLOEXEC, 3)) < 0) fail(failure);
  }
  for (int target = 0; target < 3; ++target) {
    if (dup2(copies[target], target) < 0) fail(failure);
  }
  if (plan.working_dir != nullptr && chdir(plan.working_dir) != 0) fail(failure);
  // A second safeguard besides close-on-exec: nothing of the server's but the three streams.
  close_range(3, ~0U, 0);
  if (plan.entry != nullptr) {
    plan.entry();
    _exit(0);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execve(plan.path, plan.argv, plan.envp);
  if (errno == ENOEXEC) execve(plan.shell_argv[0], plan.shell_argv, plan.envp);
  fail(failure);
}

std::vector<char*> pointers(const std::vector<const std::string*>& texts) {
  std::vector<char*> list;
  list.reserve(texts.size() + 1);
  for (const std::string* text : texts) list.push_back(const_cast<char*>(text->c_str()));
  list.push_back(nullptr);
  return list;
}

}  // namespace

std::expected<pid_t, std::error_code> spawn(const SpawnPlan& plan) {
  const auto invalid = std::unexpected(std::make_error_code(std::errc::invalid_argument));
  if (holds_nul(plan.program) || std::ranges::any_of(plan.args, holds_nul) ||
      std::ranges::any_of(plan.environment, holds_nul)) {
    return invalid;
  }
  Prepared prepared;
  std::string path;
  const std::string shell = "/bin/sh";
  std::vector<char*> argv;
  std::vector<char*> shell_argv;
  if (plan.entry == nullptr) {
    auto found = find_program(plan.program);
    if (!found) return std::unexpected(found.error());
    path = std::move(*found);
    std::vector<const std::string*> words{&plan.program};
    for (const auto& arg : plan.args) words.push_back(&arg);
    argv = pointers(words);
    words.front() = &path;
    words.insert(words.begin(), &shell);
    shell_argv = pointers(words);
    prepared.path = path.c_str();
    prepared.argv = argv.data();
    prepared.shell_argv = shell_argv.data();
  }
  std::vector<const std::string*> entries;
  for (const auto& entry : plan.environment) entries.push_back(&entry);
  const std::vector<char*> envp = pointers(entries);
  prepared.envp = envp.data();
  const std::string working_dir = plan.working_dir ? plan.working_dir->string() : std::string();
  if (plan.working_dir) prepared.working_dir = working_dir.c_str();
  prepared.streams = plan.streams;
  prepared.own_group = plan.own_group;
  prepared.dies_with_server = plan.dies_with_server;
  prepared.parent = getpid();
  prepared.entry = plan.entry;

  volatile int failure = 0;
  // Every signal blocked across the fork: the child unblocks them once its handlers are reset.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  auto starting = lock_for_child_start();
  const pid_t pid = plan.entry != nullptr ? fork() : vfork();
  if (pid == 0) become_child(prepared, &failure);
  const int fork_error = errno;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return std::unexpected(system_error(fork_error));
  note_own_child(pid);
  starting.unlock();
  if (failure != 0) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    forget_own_child(pid);
    return std::unexpected(system_error(failure));
  }
  if (plan.own_group) {
    // After fork (unlike vfork) the child may not have run yet: the group exists from here on.
    if (plan.entry != nullptr) setpgid(pid, pid);
    guard_process_group(pid);
  }
  return pid;
}

std::expected<std::vector<std::string>, std::error_code> child_environment(
    const std::map<std::string, std::string>& extra, bool marked) {
  for (const auto& [name, value] : extra) {
    if (name.empty() || holds_nul(name) || holds_nul(value) || name.find('=') != std::string::npos) {
      return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    }
  }
  std::vector<std::string> merged;
  std::string_view mark_name;
  if (marked) {
    merged.push_back(renderer_mark());
    mark_name = std::string_view(renderer_mark()).substr(0, renderer_mark().find('='));
  }
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string name(text.substr(0, text.find('=')));
    if (!extra.contains(name) && (mark_name.empty() || name != mark_name)) merged.emplace_back(text);
  }
  for (const auto& [name, value] : extra) merged.push_back(name + "=" + value);
  return merged;
}

std::expected<Pipe, std::error_code> make_pipe() {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(system_error(errno));
  return Pipe{UniqueFd(ends[0]), UniqueFd(ends[1])};
}

}  // namespace tolvek
