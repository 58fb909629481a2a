#include "graph/manifest.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "support/files.hpp"

namespace tolvek {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

// Creates or truncates `path` and writes `bytes` whole.
std::expected<void, std::error_code> write_bytes(const std::filesystem::path& path, std::string_view bytes) {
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

}  // namespace

std::expected<void, TolvekError> write_manifest(const RouteManifest& manifest,
                                                const std::filesystem::path& path) {
  if (const auto parent = path.parent_path(); !parent.empty()) {
    if (auto made = make_directories(parent); !made) return std::unexpected(TolvekError(made.error()));
  }
  auto json = to_json(manifest);
  if (!json) return std::unexpected(TolvekError::message(json.error().message));
  if (auto written = write_bytes(path, write_pretty(*json)); !written) {
    return std::unexpected(TolvekError(written.error()));
  }
  return {};
}

}  // namespace tolvek
