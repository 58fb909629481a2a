#pragma once

#include <signal.h>

#include <fstream>
#include <sstream>
#include <string>

namespace tolvek::test_signals {

/// Gives the calling thread what a server thread has that no child should inherit, for one scope:
/// a handler (SIGUSR1), an ignored signal (SIGHUP) and a blocked one (SIGUSR2).
class ServerLikeSignals {
 public:
  ServerLikeSignals() {
    struct sigaction handled {};
    handled.sa_handler = [](int) {};
    sigaction(SIGUSR1, &handled, &old_usr1_);
    struct sigaction ignored {};
    ignored.sa_handler = SIG_IGN;
    sigaction(SIGHUP, &ignored, &old_hup_);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &blocked, &old_mask_);
  }
  ~ServerLikeSignals() {
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
    sigaction(SIGHUP, &old_hup_, nullptr);
    sigaction(SIGUSR1, &old_usr1_, nullptr);
  }
  ServerLikeSignals(const ServerLikeSignals&) = delete;
  ServerLikeSignals& operator=(const ServerLikeSignals&) = delete;

 private:
  struct sigaction old_usr1_ {};
  struct sigaction old_hup_ {};
  sigset_t old_mask_{};
};

/// A shell script printing what its shell started with: the blocked and ignored signal masks from
/// /proc (a shell running a script changes neither; it catches some itself), then "group" when
/// it leads its own process group, else "server's group". Builtins only: while the shell starts
/// a command it blocks its signals for a moment, which a command reading them would see.
inline constexpr const char* kProbeScript =
    "while read -r line; do case $line in SigBlk*|SigIgn*) echo \"$line\";; esac; done < /proc/$$/status; "
    "read -r stat < /proc/$$/stat; set -- $stat; "
    "if [ \"$5\" = $$ ]; then echo group; else echo \"server's group\"; fi";

/// What `kProbeScript` prints for a child with default signals, in a group of its own or not.
inline std::string clean_probe(bool own_group) {
  return std::string("SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n") +
         (own_group ? "group\n" : "server's group\n");
}

}  // namespace tolvek::test_signals
