#pragma once

#include <sys/types.h>

#include <shared_mutex>
#include <string>

namespace tolvek {

/// The server's children die with it through PR_SET_PDEATHSIG, but what they start in turn
/// (a `sleep`, a database client) would outlive a server that was killed outright. The guardian
/// is a small process forked from the server that learns the process group of every child as
/// it starts and, the moment the server ends by any road (SIGKILL included, seen as the end of
/// a pipe), kills the groups still announced, then every process carrying `renderer_mark`
/// (what left those groups: a `detached` child, a double fork), and exits.
///
/// Starts the guardian, once per process (later calls return the first call's outcome). False
/// when the system refused a pipe or a process: the server then runs without one.
bool start_process_guardian();

/// Announces `group`, a process group the server just started, to the guardian. Does nothing
/// without a guardian, and never blocks: a line the guardian cannot take at once is dropped.
void guard_process_group(pid_t group);

/// The variable "TOLVEK_RENDERER_OF=<this server's own value>" that every renderer process and
/// warm worker of the server gets in its environment, and everything they start inherits: it
/// tells what they left behind (a child that left their process group or session) from other
/// processes, such as an editor the development server started.
const std::string& renderer_mark();

/// Makes the calling process a child subreaper (PR_SET_CHILD_SUBREAPER): a process its children
/// leave behind when they end comes back to it instead of to init, so `end_adopted_orphans` can
/// end it. Call once, before the first child. False when the system refused.
bool become_child_subreaper();

/// Held (shared) from before a child is forked until it is noted with `note_own_child`, so that
/// `end_adopted_orphans` never takes a child just started for one left behind.
std::shared_lock<std::shared_mutex> lock_for_child_start();

/// Notes `pid` as a child the server started itself, which its owner reaps; `forget_own_child`
/// withdraws it once reaped. A number noted twice (reused after a reap) must be forgotten twice.
void note_own_child(pid_t pid);
void forget_own_child(pid_t pid);

/// For a child subreaper: kills every child it adopted that carries `renderer_mark` (and the
/// process group it leads), and reaps adopted children that have ended. Children the server
/// started itself are never touched. Returns the number of marked processes still alive (killed
/// now, to be reaped by a later call).
std::size_t end_adopted_orphans();

/// Withdraws `group`. Called after the group was killed and before its leader is reaped, so the
/// guardian can never signal a group whose number was given to someone else.
void release_process_group(pid_t group);

}  // namespace tolvek
