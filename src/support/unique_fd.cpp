/*
 * Closes and duplicates descriptors for UniqueFd; reset leaves -1, so a later reset or the
 * destructor closes nothing twice.
 */
#include "support/unique_fd.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace tolvek {

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

UniqueFd UniqueFd::duplicate(int fd) { return UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0)); }

}  // namespace tolvek
