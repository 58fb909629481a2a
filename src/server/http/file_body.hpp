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

/// A regular file to send as a response body: an open read-only, close-on-exec descriptor and
/// the size the file had when it was opened, which is the length the answer promises. Copies
/// share the descriptor; it closes with the last one.
struct FileBody {
  std::shared_ptr<const UniqueFd> descriptor;
  std::uint64_t size = 0;
};

/// Opens `path` to be sent: nothing when no regular file is there (missing, a directory, a FIFO,
/// a dangling link), the operating system's error when one is there but cannot be opened. The
/// bytes sent are those of the file that was opened, so a file replaced afterwards (a save that
/// renames over it) is sent as it was when the request came.
std::expected<std::optional<FileBody>, std::error_code> open_file_body(const std::filesystem::path& path);

/// Reads up to `out.size()` bytes of `file` at `offset` into `out` and returns how many were
/// read: fewer only at the end of the file (0 past it). Fails with the operating system's error.
std::expected<std::size_t, std::error_code> read_file_body(const FileBody& file, std::uint64_t offset,
                                                           std::span<char> out);

}  // namespace tolvek
