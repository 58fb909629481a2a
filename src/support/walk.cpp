#include "support/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <vector>

#include "support/unique_fd.hpp"

namespace tolvek {
namespace {

// Flags of every directory the walk opens: listing only, never inherited by a child, and a
// symbolic link in the entry's place is refused rather than followed.
constexpr int kChildDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

EntryType type_from_mode(mode_t mode) {
  if (S_ISREG(mode)) return EntryType::File;
  if (S_ISDIR(mode)) return EntryType::Directory;
  if (S_ISLNK(mode)) return EntryType::Symlink;
  return EntryType::Other;
}

EntryType type_from_dirent(unsigned char d_type) {
  switch (d_type) {
    case DT_REG: return EntryType::File;
    case DT_DIR: return EntryType::Directory;
    case DT_LNK: return EntryType::Symlink;
    default: return EntryType::Other;
  }
}

// One walk: the listing buffer is shared by every directory, since each is read whole before
// the walk descends into its subdirectories.
class Walker {
 public:
  explicit Walker(const DirectoryVisitor& visit) : visit_(visit), buffer_(new std::byte[kBufferSize]) {}

  // Lists the directory open as `fd`, visits it, then walks its subdirectories, opened relative
  // to `fd` (openat) so that deep trees do not pay for resolving the whole path at every level.
  // The directory is read with getdents64 on the descriptor as opened: a directory stream
  // (fdopendir) would cost two fcntl calls, and keeping its descriptor open past closedir a
  // third (a duplicate), for every directory.
  void walk(const UniqueFd& fd, const std::filesystem::path& path) {
    const std::vector<DirEntry> entries = read_entries(fd.get());
    visit_(path, names_, entries);
    for (const DirEntry& entry : entries) {
      if (entry.type != EntryType::Directory) continue;
      const UniqueFd child(openat(fd.get(), entry.name.c_str(), kChildDirectoryFlags));
      if (!child) continue;  // unreadable or vanished: skipped
      names_.push_back(entry.name);
      walk(child, path / entry.name);
      names_.pop_back();
    }
  }

 private:
  static constexpr std::size_t kBufferSize = 64 * 1024;

  // Every entry of the directory `fd` except "." and "..", in listing order. A read error ends
  // the listing with the entries read so far.
  std::vector<DirEntry> read_entries(int fd) {
    std::vector<DirEntry> entries;
    for (;;) {
      const ssize_t got = getdents64(fd, buffer_.get(), kBufferSize);
      if (got <= 0) break;
      for (ssize_t offset = 0; offset < got;) {
        const auto* e = reinterpret_cast<const dirent64*>(buffer_.get() + offset);
        offset += e->d_reclen;
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        EntryType type = type_from_dirent(e->d_type);
        if (e->d_type == DT_UNKNOWN) {  // file systems that do not fill d_type
          struct stat st {};
          if (fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // vanished
          type = type_from_mode(st.st_mode);
        }
        entries.push_back(DirEntry{e->d_name, type});
      }
    }
    return entries;
  }

  const DirectoryVisitor& visit_;
  std::unique_ptr<std::byte[]> buffer_;
  std::vector<std::string> names_;
};

}  // namespace

bool walk_directories(const std::filesystem::path& root, const DirectoryVisitor& visit) {
  // The root alone may be a symbolic link: callers name it on purpose.
  const UniqueFd fd(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return false;
  Walker(visit).walk(fd, root);
  return true;
}

}  // namespace tolvek
