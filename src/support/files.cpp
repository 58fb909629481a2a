#include "support/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tolvek {

namespace {

std::error_code last_error() { return std::error_code(errno, std::system_category()); }

// Reads the open file `fd` to its end and closes it. `size_hint` (the size fstat reported) lets
// a regular file be read in one call: asking for one byte more than its size, a short read
// means the end was reached, so the closing zero-length read is not needed.
std::expected<std::string, std::error_code> read_and_close(int fd, std::size_t size_hint) {
  std::string out(size_hint + 1, '\0');
  std::size_t used = 0;
  for (;;) {
    if (used == out.size()) out.resize(out.size() * 2 + 65536);
    const ssize_t n = read(fd, out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::error_code error = last_error();
      close(fd);
      return std::unexpected(error);
    }
    used += static_cast<std::size_t>(n);
    if (n == 0 || (size_hint > 0 && used == size_hint)) break;
  }
  close(fd);
  out.resize(used);
  return out;
}

}  // namespace

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  struct stat st {};
  const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  return read_and_close(fd, regular ? static_cast<std::size_t>(st.st_size) : 0);
}

std::expected<std::optional<std::string>, std::error_code> read_regular_file(
    const std::filesystem::path& path) {
  // Non-blocking: opening a named pipe for reading would otherwise wait for a writer forever.
  // Regular files read the same either way, and anything else is refused below.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    const std::error_code error = last_error();
    // Nothing readable there is "no file"; a regular file that cannot be opened is a failure.
    if (!regular_file_exists(path)) return std::nullopt;
    return std::unexpected(error);
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return std::nullopt;
  }
  auto bytes = read_and_close(fd, static_cast<std::size_t>(st.st_size));
  if (!bytes) return std::unexpected(bytes.error());
  return std::move(*bytes);
}

bool path_exists(const std::filesystem::path& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

bool regular_file_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

std::optional<std::filesystem::path> strip_path_prefix(const std::filesystem::path& path,
                                                       const std::filesystem::path& base) {
  auto at = path.begin();
  for (const std::filesystem::path& component : base) {
    if (component.empty()) continue;  // a trailing separator
    if (at == path.end() || *at != component) return std::nullopt;
    ++at;
  }
  std::filesystem::path rest;
  for (; at != path.end(); ++at) rest /= *at;
  return rest;
}

std::expected<void, std::error_code> write_file(const std::filesystem::path& path, std::string_view bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(last_error());
  while (!bytes.empty()) {
    const ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::error_code error = last_error();
      close(fd);
      return std::unexpected(error);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (close(fd) != 0) return std::unexpected(last_error());
  return {};
}

std::expected<void, std::error_code> make_directories(const std::filesystem::path& path) {
  if (path.empty()) return {};
  if (mkdir(path.c_str(), 0777) == 0) return {};
  const int first = errno;
  // Not the missing-ancestor case: fine when a directory is already there, else mkdir's error.
  auto already_there = [&path](int error) -> std::expected<void, std::error_code> {
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return std::unexpected(std::error_code(error, std::system_category()));
  };
  if (first != ENOENT) return already_there(first);
  const std::filesystem::path parent = path.parent_path();
  if (parent.empty() || parent == path) return std::unexpected(std::error_code(first, std::system_category()));
  if (auto made = make_directories(parent); !made) return made;
  if (mkdir(path.c_str(), 0777) == 0) return {};
  return already_there(errno);
}

}  // namespace tolvek
