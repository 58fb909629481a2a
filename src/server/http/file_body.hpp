#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <system_error>

#include "support/unique_fd.hpp"

namespace tolvek {

/// What identifies one version of a file: its whole size, its modification time and its inode,
/// as they were when it was opened. A file saved again or replaced differs in one of them.
struct FileStamp {
  std::uint64_t size = 0;
  std::int64_t modified_seconds = 0;  // since the Unix epoch
  std::int64_t modified_nanoseconds = 0;
  std::uint64_t inode = 0;
};

/// A regular file to send as a response body: an open read-only, close-on-exec descriptor, and
/// the part of it to send: `size` bytes from `offset`, the whole file unless a range was asked
/// for. `size` is the length the answer promises. Copies share the descriptor; it closes with
/// the last one.
struct FileBody {
  std::shared_ptr<const UniqueFd> descriptor;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
  FileStamp stamp;
};

/// Opens `path` to be sent: nothing when no regular file is there (missing, a directory, a FIFO,
/// a dangling link), the operating system's error when one is there but cannot be opened. The
/// bytes sent are those of the file that was opened, so a file replaced afterwards (a save that
/// renames over it) is sent as it was when the request came.
std::expected<std::optional<FileBody>, std::error_code> open_file_body(const std::filesystem::path& path);

/// Reads up to `out.size()` bytes of `file` at `offset` (counted from the start of the part
/// `file` sends) into `out` and returns how many were read: fewer only at the end of the file
/// (0 past it). Fails with the operating system's error.
std::expected<std::size_t, std::error_code> read_file_body(const FileBody& file, std::uint64_t offset,
                                                           std::span<char> out);

}  // namespace tolvek
