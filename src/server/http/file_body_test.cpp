/*
 * Checks open_file_body and read_file_body against real files in a temporary directory. Bytes come
 * from the file as it was opened, even after another file is renamed over its path. Only regular
 * files open: a directory, a FIFO, a dangling link or a missing path gives an empty result, and an
 * unreadable file gives the operating system's error.
 */
#include "server/http/file_body.hpp"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "support/test_dir.hpp"

namespace tolvek {
namespace {

namespace fs = std::filesystem;

// Reads the whole body in pieces of at most `chunk` bytes, using the length gathered so far as the
// next offset. It stops at the first read of 0 bytes or at the first error, so after an error the
// result holds only what was read until then.
std::string read_all(const FileBody& file, std::size_t chunk) {
  std::string out;
  std::string buffer(chunk, '\0');
  for (;;) {
    const auto n = read_file_body(file, out.size(), buffer);
    if (!n || *n == 0) return out;
    out.append(buffer, 0, *n);
  }
}

TEST(FileBody, SendsTheBytesOfTheFileAsItWasWhenOpened) {
  TestDir dir;
  dir.write("public/site.css", "body { color: red }");
  auto file = open_file_body(dir.path() / "public/site.css");
  ASSERT_TRUE(file && *file);
  // The size is taken when the file is opened: the 19 bytes of the text written above.
  EXPECT_EQ((*file)->size, 19u);
  // An editor saving by writing a new file and renaming it over the old one.
  dir.write("public/site.css.tmp", "body { color: blue; margin: 0 }");
  fs::rename(dir.path() / "public/site.css.tmp", dir.path() / "public/site.css");
  // With pieces of 4, the 19 bytes take five reads (4+4+4+4+3) and a sixth read of 0 ends the
  // loop. Getting the old text shows the descriptor still reads the file that was replaced.
  EXPECT_EQ(read_all(**file, 4), "body { color: red }");
}

TEST(FileBody, OnlyRegularFilesAreOpened) {
  TestDir dir;
  fs::create_directories(dir.path() / "public/folder");
  ASSERT_EQ(::mkfifo((dir.path() / "public/pipe").c_str(), 0600), 0);
  fs::create_symlink(dir.path() / "public/missing", dir.path() / "public/dangling");
  for (const char* name : {"folder", "pipe", "dangling", "missing"}) {
    SCOPED_TRACE(name);
    const auto file = open_file_body(dir.path() / "public" / name);
    ASSERT_TRUE(file);
    EXPECT_FALSE(*file);
  }
  if (::geteuid() != 0) {  // root reads a file whatever its mode
    dir.write("public/locked.txt", "x");
    fs::permissions(dir.path() / "public/locked.txt", fs::perms::none);
    const auto locked = open_file_body(dir.path() / "public/locked.txt");
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error(), std::errc::permission_denied);
  }
}

}  // namespace
}  // namespace tolvek
