#include "support/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "support/unique_fd.hpp"

namespace tolvek {
namespace {

EntryType type_from_mode(mode_t mode) {
  if (S_ISREG(mode)) return EntryType::File;
  if (S_ISDIR(mode)) return EntryType::Directory;
  if (S_ISLNK(mode)) return EntryType::Symlink;
  return EntryType::Other;
}

// Reads every entry of the open directory `fd` (taking ownership of it). Directory file
// descriptors are used relative to each other (openat) so that deep trees do not pay for
// resolving the whole path again at every level.
std::vector<DirEntry> read_entries(UniqueFd fd) {
  std::vector<DirEntry> entries;
  DIR* dir = fdopendir(fd.get());
  if (dir == nullptr) return entries;
  fd.release();  // the stream owns it now
  while (const dirent* e = readdir(dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    EntryType type = EntryType::Other;
    switch (e->d_type) {
      case DT_REG: type = EntryType::File; break;
      case DT_DIR: type = EntryType::Directory; break;
      case DT_LNK: type = EntryType::Symlink; break;
      case DT_UNKNOWN: {
        struct stat st {};
        if (fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // vanished
        type = type_from_mode(st.st_mode);
        break;
      }
      default: break;
    }
    entries.push_back(DirEntry{e->d_name, type});
  }
  closedir(dir);
  return entries;
}

void walk_fd(UniqueFd fd, const std::filesystem::path& path, std::vector<std::string>& names,
             const DirectoryVisitor& visit) {
  // read_entries closes its descriptor; children open relative to `keep`. The duplicate is
  // close-on-exec like every other descriptor, or a renderer spawned meanwhile would hold it.
  const UniqueFd keep = UniqueFd::duplicate(fd.get());
  const std::vector<DirEntry> entries = read_entries(std::move(fd));
  visit(path, names, entries);
  if (!keep) return;
  for (const DirEntry& entry : entries) {
    if (entry.type != EntryType::Directory) continue;
    UniqueFd child(openat(keep.get(), entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!child) continue;  // unreadable or vanished: skipped
    names.push_back(entry.name);
    walk_fd(std::move(child), path / entry.name, names, visit);
    names.pop_back();
  }
}

}  // namespace

bool walk_directories(const std::filesystem::path& root, const DirectoryVisitor& visit) {
  UniqueFd fd(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return false;
  std::vector<std::string> names;
  walk_fd(std::move(fd), root, names, visit);
  return true;
}

}  // namespace tolvek
