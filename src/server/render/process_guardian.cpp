#include "server/render/process_guardian.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <mutex>

namespace tolvek {
namespace {

std::atomic<int> guardian_input{-1};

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

// The guardian's whole life: follow the announcements until the server's end of the pipe
// closes, then kill every group still announced.
[[noreturn]] void guard(int input) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  // A Ctrl-C in the terminal reaches the guardian too; it must outlive the server, not go first.
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) ::sigaction(sig, &ignore, nullptr);
  ::prctl(PR_SET_NAME, "tolvek-guard");
  // Nothing of the server's but the pipe: no listener, no client sockets, no terminal.
  if (const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC); null >= 0) {
    ::dup2(null, 0), ::dup2(null, 1), ::dup2(null, 2);
  }
  if (input > 3) ::close_range(3, static_cast<unsigned>(input) - 1, 0);
  ::close_range(static_cast<unsigned>(input) + 1, ~0U, 0);

  std::size_t count = 0;
  char sign = 0;
  pid_t value = 0;
  std::array<char, 4096> buffer;
  for (;;) {
    const ssize_t n = ::read(input, buffer.data(), buffer.size());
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
  _exit(0);
}

bool fork_guardian() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return false;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ends[1]);  // or the guardian would hold its own pipe open and never see the end
    guard(ends[0]);
  }
  ::close(ends[0]);
  if (pid < 0) {
    ::close(ends[1]);
    return false;
  }
  // Never stall a server thread on a guardian that fell behind.
  ::fcntl(ends[1], F_SETFL, ::fcntl(ends[1], F_GETFL) | O_NONBLOCK);
  guardian_input.store(ends[1], std::memory_order_release);
  return true;
}

}  // namespace

bool start_process_guardian() {
  static const bool started = fork_guardian();
  return started;
}

void guard_process_group(pid_t group) { announce('+', group); }

void release_process_group(pid_t group) { announce('-', group); }

}  // namespace tolvek
