/*
 * Tests the file helpers in a TestDir. It covers the raw bytes and OS errors of read_file and how
 * path_exists and regular_file_exists treat symbolic links. It also covers strip_path_prefix's
 * whole-component matching, the mkdir error make_directories reports, and each "no regular file"
 * case of read_regular_file. Errors are compared with std::errc values, which match the
 * system_category codes the helpers return.
 */
#include "support/files.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/test_dir.hpp"

namespace tolvek {
namespace {

TEST(Files, ReadFileReturnsBytesOrTheOsError) {
  TestDir dir;
  // The NUL and 0xFF check that bytes come back raw, not cut at the NUL or decoded; the explicit
  // length 4 keeps the NUL.
  const std::string bytes("a\0b\xFF", 4);
  EXPECT_EQ(read_file(dir.write("f.bin", bytes)), bytes);
  EXPECT_EQ(read_file(dir.path() / "missing").error(), std::errc::no_such_file_or_directory);
  // Opening a directory read-only succeeds, so this error comes from read, showing read failures
  // are passed out too.
  EXPECT_EQ(read_file(dir.path()).error(), std::errc::is_a_directory);
}

TEST(Files, PathExistsFollowsLinks) {
  TestDir dir;
  // The target never exists, so following the link fails and the dangling link counts as absent.
  std::filesystem::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
  std::filesystem::create_symlink(dir.write("real"), dir.path() / "good");
  EXPECT_FALSE(path_exists(dir.path() / "dangling"));
  EXPECT_TRUE(path_exists(dir.path() / "good"));
  EXPECT_TRUE(path_exists(dir.path()));
}

TEST(Files, RegularFileExistsFollowsLinksAndRefusesDirectories) {
  TestDir dir;
  std::filesystem::create_symlink(dir.write("real"), dir.path() / "good");
  std::filesystem::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
  EXPECT_TRUE(regular_file_exists(dir.path() / "real"));
  EXPECT_TRUE(regular_file_exists(dir.path() / "good"));
  EXPECT_FALSE(regular_file_exists(dir.path() / "dangling"));
  EXPECT_FALSE(regular_file_exists(dir.path()));
  // "real" is a file, so the lookup fails with "Not a directory"; is_regular_file reports that
  // through the error code, and the helper answers false.
  EXPECT_FALSE(regular_file_exists(dir.path() / "real" / "below"));  // an error is a no
}

TEST(Files, StripPathPrefixComparesWholeComponentsAsWritten) {
  struct Row {
    const char *path, *base;
    std::optional<std::string> rest;
  };
  const Row rows[] = {
      {"app/blog/page.tsx", "app", "blog/page.tsx"},
      {"app/blog/page.tsx", "app/", "blog/page.tsx"},  // a trailing separator of the base
      {"app", "app", ""},
      {"apple/page.tsx", "app", std::nullopt},  // a prefix of a name is no prefix
      {"./app/page.tsx", "app", std::nullopt},  // nothing is resolved
      {"/root/app/x.css", "/root", "app/x.css"},
  };
  for (const Row& row : rows) {
    const auto rest = strip_path_prefix(row.path, row.base);
    // Compared as strings, so an empty remainder, as for "app" against "app", differs from no
    // match.
    EXPECT_EQ(rest ? std::optional(rest->string()) : std::nullopt, row.rest) << row.path << " - " << row.base;
  }
}

TEST(Files, MakeDirectoriesCreatesAncestorsAndReportsTheMkdirError) {
  TestDir dir;
  EXPECT_TRUE(make_directories(dir.path() / "a" / "b" / "c"));
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "a" / "b" / "c"));
  EXPECT_TRUE(make_directories(dir.path() / "a" / "b")) << "an existing directory is fine";
  // Since a already exists, the first mkdir succeeds. The kernel resolves the dot-dot and accepts
  // the final slash.
  EXPECT_TRUE(make_directories(dir.path() / "a" / ".." / "a" / "d/")) << "dot-dot and a final slash";
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "a" / "d"));

  const std::filesystem::path file = dir.write("file");
  // mkdir fails with "File exists", and stat shows no directory there, so that error is kept.
  EXPECT_EQ(make_directories(file).error(), std::errc::file_exists);
  // The first mkdir fails with "Not a directory", not a missing ancestor, so no ancestors are
  // tried.
  EXPECT_EQ(make_directories(file / "x" / "y").error(), std::errc::not_a_directory);
}

}  // namespace
}  // namespace tolvek

namespace tolvek {
namespace {

TEST(Files, ReadRegularFileReadsWholeFilesAndSaysWhenThereIsNone) {
  TestDir dir;
  // Reads what is there, whatever its size, and nothing more (the size is known up front).
  const auto read = [](const std::filesystem::path& path) {
    auto bytes = read_regular_file(path);
    EXPECT_TRUE(bytes) << path;
    return bytes ? *bytes : std::optional<std::string>("(failed)");
  };
  // 200000 bytes is read through a buffer sized from fstat. The empty file gets a one-byte buffer
  // whose first read returns 0.
  const std::string big(200000, 'x');
  EXPECT_EQ(read(dir.write("big.txt", big)), big);
  EXPECT_EQ(read(dir.write("empty.txt")), "");
  std::filesystem::create_symlink(dir.path() / "big.txt", dir.path() / "link.txt");
  EXPECT_EQ(read(dir.path() / "link.txt"), big);
  std::filesystem::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
  // read_regular_file opens non-blocking, so opening a FIFO with no writer returns at once; fstat
  // then shows it is not a regular file.
  ASSERT_EQ(mkfifo((dir.path() / "fifo").c_str(), 0600), 0);  // no writer: must not wait for one
  // "" names the directory itself. "big.txt/below" fails to open, and regular_file_exists then
  // says there is no file, so it is nothing rather than an error.
  for (const char* none : {"missing", "dangling", "big.txt/below", "", "fifo"}) {
    EXPECT_EQ(read(dir.path() / none), std::nullopt) << "no regular file at '" << none << "'";
  }
}

}  // namespace
}  // namespace tolvek
