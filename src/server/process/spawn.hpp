#pragma once

#include <sys/types.h>

#include <array>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "support/unique_fd.hpp"

namespace tolvek {

/// Code run in a child in place of a program (the guardian). It runs in a copy of a threaded
/// server, so it may make system calls only (no allocation, no locks), and ends with `_exit`.
using ChildEntry = void (*)();

/// Everything a child of the server starts with. Every child gets the same hygiene besides: each
/// signal's disposition back to the default, an empty signal mask, and no descriptor but 0-2.
struct SpawnPlan {
  // Found through the server's search path unless it holds a '/'. Unused with `entry`.
  std::string program;
  std::vector<std::string> args;         // the arguments after the program name
  std::vector<std::string> environment;  // the child's whole environment, "NAME=value" each
  std::optional<std::filesystem::path> working_dir;  // inherited when absent
  // What the child gets as its standard input, output and error; -1 gives it /dev/null. The
  // descriptors stay the caller's: the child gets copies.
  std::array<int, 3> streams{-1, -1, -1};
  // A process group of its own (announced to the guardian), so that killing the group reaches
  // everything the child starts; else the server's group.
  bool own_group = false;
  // SIGKILL to the child when the thread that started it ends (the server's threads live as
  // long as the server), SIGKILL included; the child never runs if the server died first.
  bool dies_with_server = false;
  // Run in the child instead of `program` (then `program`, `args` and `environment` are unused),
  // with every signal still blocked for it to choose its own; started with fork rather than
  // vfork since it never execs.
  ChildEntry entry = nullptr;
};

/// Starts `plan`'s child and returns its pid. The child is noted as the server's own
/// (`note_own_child`): whoever reaps it calls `forget_own_child`, and `release_process_group`
/// first when it had a group of its own. Nothing is allocated between fork and exec. Fails with
/// the system's error: ENOENT for a program not found (or empty), EACCES for one found but not
/// executable, EINVAL for a NUL byte in the program, an argument or the environment, the exec's
/// own error (E2BIG for arguments too long, ...) or the one of preparing the child (chdir...).
/// A plan with `entry` fails only when the system refuses the process.
std::expected<pid_t, std::error_code> spawn(const SpawnPlan& plan);

/// The server's environment with `extra` merged over it. With `marked`, led by `renderer_mark()`
/// (replacing any such variable the server inherited), so that what the child leaves behind can
/// be told apart. Fails with EINVAL for a name that is empty or holds '=' or a NUL byte, or a
/// value holding a NUL byte.
std::expected<std::vector<std::string>, std::error_code> child_environment(
    const std::map<std::string, std::string>& extra, bool marked);

/// Both ends of a pipe, close-on-exec, so that children started meanwhile by other threads
/// never hold them; fails with the system's error.
struct Pipe {
  UniqueFd read;
  UniqueFd write;
};
std::expected<Pipe, std::error_code> make_pipe();

}  // namespace tolvek
