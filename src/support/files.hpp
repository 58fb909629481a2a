#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace tolvek {

/// Reads the whole file into memory (raw bytes). Fails with the operating-system error.
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path);

/// Creates or truncates the file at `path` (mode 0666 before the umask) and writes `bytes`
/// whole. Fails with the operating-system error of the open, write or close that failed.
std::expected<void, std::error_code> write_file(const std::filesystem::path& path, std::string_view bytes);

/// The bytes of the regular file at `path` (symbolic links followed), or nothing when there is
/// no regular file there. Fails with the operating-system error when a regular file is there
/// but cannot be read. Costs one open, one fstat and usually one read.
std::expected<std::optional<std::string>, std::error_code> read_regular_file(
    const std::filesystem::path& path);

/// True when something exists at `path`, following symbolic links (a dangling link does not count).
bool path_exists(const std::filesystem::path& path);

/// True when `path` is a regular file, following symbolic links; false on any error.
bool regular_file_exists(const std::filesystem::path& path);

/// `path` without the leading components it shares with `base`, compared component by component
/// as written (nothing is resolved; a trailing separator of `base` is ignored). Nothing when
/// `base` is not a prefix of `path`.
std::optional<std::filesystem::path> strip_path_prefix(const std::filesystem::path& path,
                                                       const std::filesystem::path& base);

/// Creates the directory `path` and every missing ancestor; an existing directory is fine.
/// Fails with the operating system's own error of the mkdir that could not be done (a file in
/// the way of the last directory is "File exists", one further up "Not a directory").
std::expected<void, std::error_code> make_directories(const std::filesystem::path& path);

}  // namespace tolvek
