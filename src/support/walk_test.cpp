#include "support/walk.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "support/test_dir.hpp"

namespace tolvek {
namespace {

namespace fs = std::filesystem;

TEST(Walk, VisitsEveryDirectoryOnceWithoutFollowingLinks) {
  TestDir dir;
  dir.write("a/b/file.txt", "x");
  dir.write("top.txt", "x");
  dir.write("elsewhere/hidden.txt", "x");
  fs::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "a/link");

  std::map<std::string, std::map<std::string, EntryType>> seen;
  ASSERT_TRUE(walk_directories(dir.path(), [&](const fs::path& path, std::span<const std::string> names,
                                               std::span<const DirEntry> entries) {
    std::string key;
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

TEST(Walk, FailsOnlyWhenTheRootCannotBeOpened) {
  TestDir dir;
  dir.write("file.txt", "x");
  auto ignore = [](const fs::path&, std::span<const std::string>, std::span<const DirEntry>) {};
  EXPECT_FALSE(walk_directories(dir.path() / "missing", ignore));
  EXPECT_FALSE(walk_directories(dir.path() / "file.txt", ignore));
}

}  // namespace
}  // namespace tolvek
