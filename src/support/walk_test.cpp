/*
 * Tests walk_directories on real temporary trees. Each test hands it a visitor lambda that records
 * what it is given, then checks the records after the walk returns. The checks cover three things:
 * each directory is visited once with a path that matches its names, a symbolic link to a
 * directory is reported but never entered, and a listing larger than the walker's buffer arrives
 * whole.
 */
#include "support/walk.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <vector>

#include "support/test_dir.hpp"

namespace tolvek {
namespace {

namespace fs = std::filesystem;

TEST(Walk, VisitsEveryDirectoryOnceWithoutFollowingLinks) {
  TestDir dir;
  dir.write("a/b/file.txt", "x");
  dir.write("top.txt", "x");
  dir.write("elsewhere/hidden.txt", "x");
  // The linked directory stays reachable through its real name, so a/link adds no fifth visit.
  fs::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "a/link");

  std::map<std::string, std::map<std::string, EntryType>> seen;
  ASSERT_TRUE(walk_directories(dir.path(), [&](const fs::path& path, std::span<const std::string> names,
                                               std::span<const DirEntry> entries) {
    std::string key;
    // The key is empty for the root and "/a/b" for a/b, so it stays unique per directory.
    for (const auto& n : names) key += "/" + n;
    EXPECT_EQ(path, names.empty() ? dir.path() : dir.path() / key.substr(1));
    EXPECT_FALSE(seen.contains(key));
    for (const DirEntry& e : entries) seen[key][e.name] = e.type;
  }));
  EXPECT_EQ(seen.size(), 4u);  // root, a, a/b, elsewhere; never a/link
  EXPECT_EQ(seen["/a"]["link"], EntryType::Symlink);
  EXPECT_EQ(seen["/a/b"]["file.txt"], EntryType::File);
  EXPECT_EQ(seen[""]["a"], EntryType::Directory);
}

// A listing takes several reads of the kernel's directory entries once they no longer fit one
// buffer: every read must be taken, and none twice.
TEST(Walk, ListsADirectoryLargerThanOneReadWhole) {
  TestDir dir;
  const std::string padding(100, 'x');
  // Each entry name is over 100 bytes, so the listing far exceeds the 64 KB buffer and takes
  // several getdents64 reads.
  constexpr int kFiles = 2000;  // about 240 KB of directory entries
  for (int i = 0; i < kFiles; ++i) dir.write(fmt::format("big/{}-{}.txt", i, padding), "");
  dir.write("big/sub/inner.txt", "");
  std::map<std::string, int> files;
  std::vector<fs::path> dirs;
  ASSERT_TRUE(walk_directories(dir.path(), [&](const fs::path& path, std::span<const std::string>,
                                               std::span<const DirEntry> entries) {
    dirs.push_back(path);
    for (const DirEntry& e : entries) {
      if (e.type == EntryType::File) ++files[e.name];
    }
  }));
  // The expected order holds because each directory is visited before the ones below it.
  EXPECT_EQ(dirs, (std::vector<fs::path>{dir.path(), dir.path() / "big", dir.path() / "big/sub"}));
  EXPECT_EQ(files.size(), kFiles + 1u);
  for (int i = 0; i < kFiles; ++i) EXPECT_EQ(files[fmt::format("{}-{}.txt", i, padding)], 1) << i;
  EXPECT_EQ(files["inner.txt"], 1);
}

TEST(Walk, FailsOnlyWhenTheRootCannotBeOpened) {
  TestDir dir;
  dir.write("file.txt", "x");
  auto ignore = [](const fs::path&, std::span<const std::string>, std::span<const DirEntry>) {};
  EXPECT_FALSE(walk_directories(dir.path() / "missing", ignore));
  // The regular file fails because open with O_DIRECTORY refuses anything but a directory.
  EXPECT_FALSE(walk_directories(dir.path() / "file.txt", ignore));
}

}  // namespace
}  // namespace tolvek
