#include "support/files.hpp"

#include <gtest/gtest.h>

#include "support/test_dir.hpp"

namespace tolvek {
namespace {

TEST(Files, ReadFileReturnsBytesOrTheOsError) {
  TestDir dir;
  const std::string bytes("a\0b\xFF", 4);
  EXPECT_EQ(read_file(dir.write("f.bin", bytes)), bytes);
  EXPECT_EQ(read_file(dir.path() / "missing").error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(read_file(dir.path()).error(), std::errc::is_a_directory);
}

TEST(Files, PathExistsFollowsLinks) {
  TestDir dir;
  std::filesystem::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
  std::filesystem::create_symlink(dir.write("real"), dir.path() / "good");
  EXPECT_FALSE(path_exists(dir.path() / "dangling"));
  EXPECT_TRUE(path_exists(dir.path() / "good"));
  EXPECT_TRUE(path_exists(dir.path()));
}

}  // namespace
}  // namespace tolvek
