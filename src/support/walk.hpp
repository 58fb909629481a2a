#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>

namespace tolvek {

enum class EntryType : std::uint8_t { File, Directory, Symlink, Other };

struct DirEntry {
  std::string name;  // native bytes of the entry name
  EntryType type;
};

/// Called once per readable directory with the directory's path (the root joined with the
/// entry names that lead to it), those names (empty for the root) and its entries in listing order.
using DirectoryVisitor = std::function<void(const std::filesystem::path& dir,
                                            std::span<const std::string> names,
                                            std::span<const DirEntry> entries)>;

/// Walks `root` depth-first, visiting each directory before the ones below it. Symbolic links
/// are reported as `Symlink` and never followed (the root itself is followed, as callers name
/// it on purpose). Directories that cannot be opened or read, and entries that vanish while
/// the walk runs, are skipped silently. Returns false only when `root` itself cannot be opened
/// as a directory.
bool walk_directories(const std::filesystem::path& root, const DirectoryVisitor& visit);

}  // namespace tolvek
