#include "server/http/file_body.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "support/files.hpp"

namespace tolvek {
namespace {

std::error_code last_error() { return std::error_code(errno, std::system_category()); }

}  // namespace

std::expected<std::optional<FileBody>, std::error_code> open_file_body(const std::filesystem::path& path) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer. It changes nothing
  // for a regular file.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    const std::error_code error = last_error();
    // Nothing readable there is "no file"; a regular file that cannot be opened is a failure.
    if (!regular_file_exists(path)) return std::nullopt;
    return std::unexpected(error);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const FileStamp stamp{static_cast<std::uint64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec),
                        static_cast<std::int64_t>(st.st_mtim.tv_nsec), static_cast<std::uint64_t>(st.st_ino)};
  return FileBody{std::make_shared<const UniqueFd>(std::move(fd)), stamp.size, 0, stamp};
}

std::expected<std::size_t, std::error_code> read_file_body(const FileBody& file, std::uint64_t offset,
                                                           std::span<char> out) {
  std::size_t used = 0;
  while (used < out.size()) {
    const ssize_t n = ::pread(file.descriptor->get(), out.data() + used, out.size() - used,
                              static_cast<off_t>(file.offset + offset + used));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  return used;
}

}  // namespace tolvek
