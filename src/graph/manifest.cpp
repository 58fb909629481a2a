/*
 * Creates missing parent directories, serializes the manifest and writes the pretty JSON,
 * returning at the first failure.
 */
#include "graph/manifest.hpp"

#include <string>

#include "support/files.hpp"

namespace tolvek {

std::expected<void, TolvekError> write_manifest(const RouteManifest& manifest,
                                                const std::filesystem::path& path) {
  // A bare file name has an empty parent, so there is nothing to create.
  if (const auto parent = path.parent_path(); !parent.empty()) {
    if (auto made = make_directories(parent); !made) return std::unexpected(TolvekError(made.error()));
  }
  auto json = to_json(manifest);
  if (!json) return std::unexpected(TolvekError::message(json.error().message));
  if (auto written = write_file(path, write_pretty(*json)); !written) {
    return std::unexpected(TolvekError(written.error()));
  }
  return {};
}

}  // namespace tolvek
