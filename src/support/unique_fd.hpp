#pragma once

#include <utility>

namespace tolvek {

/// Owns one file descriptor and closes it when destroyed. Every descriptor the program makes is
/// opened with close-on-exec (O_CLOEXEC, pipe2, F_DUPFD_CLOEXEC...), so that a child spawned by
/// another thread at the same moment never inherits it; this type only owns, it opens nothing.
class UniqueFd {
 public:
  UniqueFd() = default;
  /// Takes ownership of `fd` (negative: holds nothing).
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  /// The descriptor, or -1 when none is held.
  int get() const { return fd_; }
  /// True when a descriptor is held.
  explicit operator bool() const { return fd_ >= 0; }
  /// Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  /// Closes the held descriptor, if any.
  void reset();

  /// A close-on-exec duplicate of `fd` (F_DUPFD_CLOEXEC), holding nothing when that fails.
  static UniqueFd duplicate(int fd);

 private:
  int fd_ = -1;
};

}  // namespace tolvek
