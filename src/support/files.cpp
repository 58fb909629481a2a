#include "support/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tolvek {

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  std::string out;
  struct stat st {};
  if (fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::error_code error(errno, std::system_category());
      close(fd);
      return std::unexpected(error);
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  return out;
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
