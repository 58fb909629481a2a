/*
 * Checks the exact pretty text written for a one-route manifest, truncation of a longer existing
 * file, and the errors for a blocked parent, a directory as target and a path the serializer
 * rejects.
 */
#include "graph/manifest.hpp"

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/test_dir.hpp"

namespace tolvek {
namespace {

namespace fs = std::filesystem;

// Fields left unset appear in the expected JSON as empty module lists and a node runtime.
RouteManifest root_page_manifest() {
  RouteEntry page;
  page.id = "app/page";
  page.path = "/";
  page.kind = RouteKind::Page;
  page.file = "app/page.tsx";
  page.layout_chain = {"app/layout"};
  return RouteManifest{"app", {page}};
}

TEST(WriteManifest, PrettyLayoutWithoutFinalLineBreakAndParentsCreated) {
  TestDir dir;
  const fs::path path = dir.path() / "out" / "deeper" / "manifest.json";
  // Two missing levels of directories are created before the write.
  ASSERT_TRUE(write_manifest(root_page_manifest(), path));
  EXPECT_EQ(read_file(path).value(),
            "{\n  \"appDir\": \"app\",\n  \"routes\": [\n    {\n      \"id\": \"app/page\",\n"
            "      \"path\": \"/\",\n      \"kind\": \"page\",\n      \"file\": \"app/page.tsx\",\n"
            "      \"layoutChain\": [\n        \"app/layout\"\n      ],\n      \"serverModules\": [],\n"
            "      \"clientModules\": [],\n      \"runtime\": \"node\"\n    }\n  ]\n}");

  // An existing, longer file is truncated.
  ASSERT_TRUE(write_manifest(RouteManifest{"app", {}}, path));
  EXPECT_EQ(read_file(path).value(), "{\n  \"appDir\": \"app\",\n  \"routes\": []\n}");
}

TEST(WriteManifest, Failures) {
  TestDir dir;
  const fs::path file = dir.write("taken");
  // The operating system's own answer to the mkdir: a file in place of the parent exists.
  auto blocked = write_manifest(root_page_manifest(), file / "manifest.json");
  ASSERT_FALSE(blocked);
  ASSERT_NE(blocked.error().io(), nullptr);
  // The text is the system's own message for the failed directory creation, and it differs by
  // whether the file sits at the parent or further up.
  EXPECT_EQ(blocked.error().text(), "File exists (os error 17)");
  auto blocked_further_up = write_manifest(root_page_manifest(), file / "deeper" / "manifest.json");
  ASSERT_FALSE(blocked_further_up);
  EXPECT_EQ(blocked_further_up.error().text(), "Not a directory (os error 20)");

  // The target is the test directory itself, whose parent exists, so the failure comes from the
  // write.
  auto into_directory = write_manifest(root_page_manifest(), dir.path());
  ASSERT_FALSE(into_directory);
  EXPECT_EQ(into_directory.error().text(), "Is a directory (os error 21)");

  RouteManifest bad = root_page_manifest();
  bad.routes.front().file = "app/\xff/page.tsx";
  const fs::path target = dir.path() / "new" / "manifest.json";
  auto unserializable = write_manifest(bad, target);
  ASSERT_FALSE(unserializable);
  ASSERT_NE(unserializable.error().message_alternative(), nullptr);
  EXPECT_EQ(unserializable.error().text(), "path contains invalid UTF-8 characters");
  // Serialization fails before the write, so the target file does not exist.
  EXPECT_FALSE(fs::exists(target));
}

}  // namespace
}  // namespace tolvek
