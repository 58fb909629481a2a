#include "server/process/process_guardian.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <random>
#include <set>
#include <string_view>
#include <vector>

#include "server/process/spawn.hpp"

namespace tolvek {
namespace {

std::atomic<int> guardian_input{-1};

// ---------------------------------------------------------------------------------------------
// Reading /proc with system calls alone: the guardian, forked from a threaded server, may not
// allocate, and the server uses the same functions.
// ---------------------------------------------------------------------------------------------

// Writes "/proc/<pid>/<file>" into `path` (at least 64 bytes).
void proc_path(char* path, pid_t pid, const char* file) {
  char digits[16];
  std::size_t count = 0;
  for (auto rest = static_cast<unsigned long>(pid); rest != 0 || count == 0; rest /= 10) digits[count++] = static_cast<char>('0' + rest % 10);
  std::size_t at = 0;
  for (const char c : std::string_view("/proc/")) path[at++] = c;
  while (count > 0) path[at++] = digits[--count];
  path[at++] = '/';
  for (const char* c = file; *c != '\0' && at < 62; ++c) path[at++] = *c;
  path[at] = '\0';
}

// True when the environment `pid` started with holds the entry `entry` ("NAME=value", no NUL).
// Reads at most 1 MiB of it.
bool environment_holds(pid_t pid, std::string_view entry) {
  char path[64];
  proc_path(path, pid, "environ");
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The entries are NUL-separated: a match is the entry between two NULs (or the file's start).
  std::size_t matched = 1;  // the start of the file counts as a NUL
  const std::size_t want = entry.size() + 2;
  std::array<char, 8192> chunk;
  std::size_t total = 0;
  bool found = false;
  ssize_t n;
  while (!found && total < (1u << 20) && ((n = ::read(fd, chunk.data(), chunk.size())) > 0 || (n < 0 && errno == EINTR))) {
    for (ssize_t i = 0; i < n && !found; ++i) {
      const char c = chunk[static_cast<std::size_t>(i)];
      const char expected = matched == 0 || matched == want - 1 ? '\0' : entry[matched - 1];
      if (c == expected) {
        found = ++matched == want;
      } else {
        matched = c == '\0' ? 1 : 0;
      }
    }
    if (n > 0) total += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return found;
}

// What /proc/<pid>/stat says of a process: its state letter, parent and process group.
struct ProcStat {
  char state = 0;
  pid_t parent = 0;
  pid_t group = 0;
};

bool read_stat(pid_t pid, ProcStat& stat) {
  char path[64];
  proc_path(path, pid, "stat");
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::array<char, 1024> text;
  ssize_t n;
  while ((n = ::read(fd, text.data(), text.size() - 1)) < 0 && errno == EINTR) {
  }
  ::close(fd);
  if (n <= 0) return false;
  // "pid (name) S ppid pgrp ...": the name may hold anything, so the fields start after its last ')'.
  const std::string_view line(text.data(), static_cast<std::size_t>(n));
  const std::size_t close = line.rfind(')');
  if (close == std::string_view::npos || close + 2 >= line.size()) return false;
  std::size_t at = close + 2;
  stat.state = line[at];
  at += 2;
  long values[2] = {0, 0};
  for (long& value : values) {
    bool negative = at < line.size() && line[at] == '-';
    if (negative) ++at;
    while (at < line.size() && line[at] >= '0' && line[at] <= '9') value = value * 10 + (line[at++] - '0');
    if (negative) value = -value;
    ++at;  // the space
  }
  stat.parent = static_cast<pid_t>(values[0]);
  stat.group = static_cast<pid_t>(values[1]);
  return true;
}

// Calls `visit(pid)` for every process listed in /proc.
template <typename Visit>
void for_each_process(Visit&& visit) {
  const int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  alignas(8) static thread_local std::array<char, 16384> entries;
  for (;;) {
    const long n = ::syscall(SYS_getdents64, dir, entries.data(), entries.size());
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      unsigned short length;
      std::memcpy(&length, entries.data() + at + 16, sizeof length);
      const char* name = entries.data() + at + 19;
      pid_t pid = 0;
      bool number = *name != '\0';
      for (const char* c = name; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') {
          number = false;
          break;
        }
        pid = pid * 10 + (*c - '0');
      }
      if (number) visit(pid);
      at += length;
    }
  }
  ::close(dir);
}

// Kills every process but this one that carries `mark`; returns how many it found.
std::size_t kill_marked(std::string_view mark) {
  const pid_t self = ::getpid();
  std::size_t found = 0;
  for_each_process([&](pid_t pid) {
    if (pid != self && environment_holds(pid, mark)) {
      ::kill(pid, SIGKILL);
      ++found;
    }
  });
  return found;
}

// The mark's text, kept in memory the guardian already has.
std::array<char, 96> guardian_mark{};
std::size_t guardian_mark_size = 0;

// The guardian's list of groups. Static storage: the guardian is forked from a threaded server
// and may not allocate, so everything it does is a system call on memory it already has.
constexpr std::size_t kMaxGroups = 1 << 16;
std::array<pid_t, kMaxGroups> guarded_groups;

// One line, "+123\n" or "-123\n", in a single write: a pipe never interleaves writes this small.
void announce(char sign, pid_t group) {
  const int fd = guardian_input.load(std::memory_order_acquire);
  if (fd < 0 || group <= 0) return;
  std::array<char, 24> line;
  std::size_t end = line.size();
  line[--end] = '\n';
  for (auto rest = static_cast<unsigned long>(group); rest != 0; rest /= 10) line[--end] = static_cast<char>('0' + rest % 10);
  line[--end] = sign;
  ssize_t written;
  do {
    written = ::write(fd, line.data() + end, line.size() - end);
  } while (written < 0 && errno == EINTR);
}

// The guardian's whole life: follow the announcements, on its standard input, until the
// server's end of the pipe closes, then kill every group still announced. Started by `spawn`
// with every signal blocked, descriptors beyond the pipe and /dev/null closed.
[[noreturn]] void guard() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  // A Ctrl-C in the terminal reaches the guardian too; it must outlive the server, not go first.
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) ::sigaction(sig, &ignore, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::prctl(PR_SET_NAME, "tolvek-guard");

  std::size_t count = 0;
  char sign = 0;
  pid_t value = 0;
  std::array<char, 4096> buffer;
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      const char c = buffer[static_cast<std::size_t>(i)];
      if (c == '+' || c == '-') {
        sign = c, value = 0;
      } else if (c >= '0' && c <= '9') {
        value = value * 10 + (c - '0');
      } else if (c == '\n') {
        if (sign == '+' && count < kMaxGroups) {
          guarded_groups[count++] = value;
        } else if (sign == '-') {
          for (std::size_t k = 0; k < count; ++k) {
            if (guarded_groups[k] == value) {
              guarded_groups[k] = guarded_groups[--count];
              break;
            }
          }
        }
        sign = 0;
      }
    }
  }
  for (std::size_t k = 0; k < count; ++k) ::kill(-guarded_groups[k], SIGKILL);
  // What left those groups carries the mark. A process forking while it is killed may leave a
  // marked child behind, so the walk repeats until it finds nothing (a few rounds at most).
  const std::string_view mark(guardian_mark.data(), guardian_mark_size);
  for (int round = 0; round < 20 && !mark.empty() && kill_marked(mark) > 0; ++round) {
    const timespec pause{0, 20'000'000};
    ::nanosleep(&pause, nullptr);
  }
  _exit(0);
}

bool fork_guardian() {
  const std::string& mark = renderer_mark();
  guardian_mark_size = std::min(mark.size(), guardian_mark.size());
  std::memcpy(guardian_mark.data(), mark.data(), guardian_mark_size);
  auto ends = make_pipe();
  if (!ends) return false;
  // The server's process group and no death signal: the guardian's work begins when the server
  // ends. It reads the announcements as its standard input.
  SpawnPlan plan;
  plan.streams = {ends->read.get(), -1, -1};
  plan.entry = guard;
  if (!spawn(plan)) return false;
  // Never stall a server thread on a guardian that fell behind.
  ::fcntl(ends->write.get(), F_SETFL, ::fcntl(ends->write.get(), F_GETFL) | O_NONBLOCK);
  guardian_input.store(ends->write.release(), std::memory_order_release);
  return true;
}

// Children the server started itself (a multiset: a number reused after a reap is noted again
// before the first note is withdrawn), and the lock held while one is being started. They are
// never destroyed: a detached thread awaiting an editor may withdraw its note while the process
// is already running its exit handlers.
std::shared_mutex& child_start_mutex = *new std::shared_mutex;
std::mutex& own_children_mutex = *new std::mutex;
std::multiset<pid_t>& own_children = *new std::multiset<pid_t>;

bool is_own_child(pid_t pid) {
  std::lock_guard lock(own_children_mutex);
  return own_children.contains(pid);
}

}  // namespace

const std::string& renderer_mark() {
  static const std::string mark = [] {
    std::random_device random;
    char value[64];
    std::snprintf(value, sizeof value, "%d-%08x%08x", static_cast<int>(::getpid()), random(), random());
    return std::string("TOLVEK_RENDERER_OF=") + value;
  }();
  return mark;
}

bool become_child_subreaper() { return ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0; }

std::shared_lock<std::shared_mutex> lock_for_child_start() { return std::shared_lock(child_start_mutex); }

void note_own_child(pid_t pid) {
  std::lock_guard lock(own_children_mutex);
  own_children.insert(pid);
}

void forget_own_child(pid_t pid) {
  std::lock_guard lock(own_children_mutex);
  if (const auto found = own_children.find(pid); found != own_children.end()) own_children.erase(found);
}

std::size_t end_adopted_orphans() {
  const pid_t self = ::getpid();
  std::vector<pid_t> children;
  for_each_process([&](pid_t pid) {
    ProcStat stat;
    if (read_stat(pid, stat) && stat.parent == self) children.push_back(pid);
  });
  // Every child whose start had begun before the walk is noted once this lock is held.
  std::unique_lock starts(child_start_mutex);
  std::size_t alive = 0;
  for (const pid_t pid : children) {
    ProcStat stat;
    // Only a child nobody else reaps: the number cannot change hands before it is reaped here.
    if (is_own_child(pid) || !read_stat(pid, stat) || stat.parent != self) continue;
    if (stat.state == 'Z') {
      int status = 0;
      ::waitpid(pid, &status, WNOHANG);
    } else if (environment_holds(pid, renderer_mark())) {
      ::kill(pid, SIGKILL);
      if (stat.group == pid) ::kill(-pid, SIGKILL);
      ++alive;
    }
  }
  return alive;
}

bool start_process_guardian() {
  static const bool started = fork_guardian();
  return started;
}

void guard_process_group(pid_t group) { announce('+', group); }

void release_process_group(pid_t group) { announce('-', group); }

}  // namespace tolvek
