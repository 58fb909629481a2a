/*
 * Implements `tolvek clean`. remove_build_output deletes root/.tolvek according to what sits at
 * that path, without following links, and clean turns any error code into a CommandError or prints
 * the removed path.
 */
#include <cerrno>
#include <cstdio>
#include <string>

#include "cli/build.hpp"
#include "cli/cli.hpp"
#include "support/files.hpp"
#include "support/utf8.hpp"

namespace tolvek {

namespace fs = std::filesystem;

std::error_code remove_build_output(const fs::path& dir) {
  std::error_code error;
  // symlink_status keeps a link that points to a directory from being emptied through the link.
  const fs::file_status status = fs::symlink_status(dir, error);
  if (error) return error;
  if (fs::is_symlink(status)) {
    fs::remove(dir, error);
  } else if (fs::is_directory(status)) {
    fs::remove_all(dir, error);
  } else {
    error = std::error_code(ENOTDIR, std::system_category());
  }
  return error;
}

std::expected<void, CommandError> clean(ProjectArgs args) {
  const fs::path dir = args.root / ".tolvek";
  // When nothing is there, the removal is skipped but "Removed" is still printed.
  if (path_exists(dir)) {
    if (const std::error_code error = remove_build_output(dir)) return std::unexpected(CommandError(error));
  }
  const std::string out = "Removed " + lossy_path(dir) + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  return {};
}

}  // namespace tolvek
