#pragma once

#include <sys/types.h>

namespace tolvek {

/// The server's children die with it through PR_SET_PDEATHSIG, but what they start in turn
/// (a `sleep`, a database client) would outlive a server that was killed outright. The guardian
/// is a small process forked from the server that learns the process group of every child as
/// it starts and, the moment the server ends by any road (SIGKILL included, seen as the end of
/// a pipe), kills the groups still announced and exits.
///
/// Starts the guardian, once per process (later calls return the first call's outcome). False
/// when the system refused a pipe or a process: the server then runs without one.
bool start_process_guardian();

/// Announces `group`, a process group the server just started, to the guardian. Does nothing
/// without a guardian, and never blocks: a line the guardian cannot take at once is dropped.
void guard_process_group(pid_t group);

/// Withdraws `group`. Called after the group was killed and before its leader is reaped, so the
/// guardian can never signal a group whose number was given to someone else.
void release_process_group(pid_t group);

}  // namespace tolvek
