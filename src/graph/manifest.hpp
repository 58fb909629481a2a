#pragma once

#include <expected>
#include <filesystem>

#include "diagnostics/error.hpp"
#include "graph/routes.hpp"

namespace tolvek {

/// Writes the manifest's JSON form in the pretty layout, without a final line break, to `path`
/// (created or truncated), creating missing parent directories first. Fails with Io when a
/// directory cannot be created or the file cannot be written, and with a Message holding the
/// serializer's text when a path is not UTF-8; nothing is written after a failure.
std::expected<void, TolvekError> write_manifest(const RouteManifest& manifest,
                                                const std::filesystem::path& path);

}  // namespace tolvek
