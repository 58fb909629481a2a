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

TEST(Files, MakeDirectoriesCreatesAncestorsAndReportsTheMkdirError) {
  TestDir dir;
  EXPECT_TRUE(make_directories(dir.path() / "a" / "b" / "c"));
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "a" / "b" / "c"));
  EXPECT_TRUE(make_directories(dir.path() / "a" / "b")) << "an existing directory is fine";
  EXPECT_TRUE(make_directories(dir.path() / "a" / ".." / "a" / "d/")) << "dot-dot and a final slash";
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "a" / "d"));

  const std::filesystem::path file = dir.write("file");
  EXPECT_EQ(make_directories(file).error(), std::errc::file_exists);
  EXPECT_EQ(make_directories(file / "x" / "y").error(), std::errc::not_a_directory);
}

}  // namespace
}  // namespace tolvek
