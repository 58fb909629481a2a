/*
 * Compares the cache's own component-by-component canonicalization with realpath on relative and
 * absolute forms of awkward paths, asking each twice so remembered answers are checked, and checks
 * what scan_module gathers from one text.
 */
#include "graph/module_cache.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "support/test_dir.hpp"

namespace tolvek {
namespace {

namespace fs = std::filesystem;

// Frees realpath's allocated result and returns nullopt on failure, matching canonical's return
// type.
std::optional<std::string> system_realpath(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(realpath(path.c_str(), nullptr), &std::free);
  if (!real) return std::nullopt;
  return std::string(real.get());
}

// The cache walks paths itself, remembering what it learns; it must agree with realpath(3)
// on every path, including the awkward ones.
TEST(ModuleCache, CanonicalAgreesWithRealpath) {
  TestDir dir;
  dir.write("a/b/file.ts");
  fs::create_directories(dir.path() / "c");
  fs::create_directory_symlink(dir.path() / "a" / "b", dir.path() / "c" / "to-b");
  fs::create_symlink("../a/b/file.ts", dir.path() / "c" / "to-file");
  fs::create_symlink("to-b", dir.path() / "c" / "chain");
  fs::create_symlink("nowhere", dir.path() / "c" / "dangling");
  fs::create_symlink("loop2", dir.path() / "c" / "loop1");
  fs::create_symlink("loop1", dir.path() / "c" / "loop2");

  // Covers doubled slashes, "..", a trailing slash after a file, links to a directory, a file and
  // a link, a dangling link, a loop and the empty text.
  const std::vector<std::string> relative = {
      "a/b/file.ts", "./a/./b//file.ts", "a/b/../b/file.ts", "a/b/", "a/b/file.ts/", "a/b/file.ts/..",
      "a/missing/../b/file.ts", "c/to-b/file.ts", "c/to-b/..", "c/to-b/../b/file.ts", "c/chain/file.ts",
      "c/to-file", "c/to-file/", "c/dangling", "c/loop1", "c/loop1/..", ".", "..", "../..", "",
      "a/b/.", "c/chain/",
  };
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  for (const std::string& path : relative) {
    for (const std::string& form : {path, dir.path().native() + "/" + path}) {
      // A fresh cache per form, so the first call computes and the second reads what the cache
      // kept.
      ModuleCache cache;
      EXPECT_EQ(cache.canonical(form), system_realpath(form)) << form;
      EXPECT_EQ(cache.canonical(form), system_realpath(form)) << form << " (remembered)";
    }
  }
  ModuleCache cache;
  EXPECT_EQ(cache.canonical("/"), "/");
  // ".." at the root stays at the root.
  EXPECT_EQ(cache.canonical("/.."), "/");
  fs::current_path(before);
}

TEST(ScanModule, FactsOfOneText) {
  const ModuleFacts facts = scan_module(
      "import 'server-only'\n"
      "import x from \"react\"\n"
      "import { y } from './y'\n"
      "export default () => process.env.A + process.env.B.c + process.env[\"C\"]\n");
  EXPECT_TRUE(facts.has_default_export);
  EXPECT_TRUE(facts.server_only);
  EXPECT_FALSE(facts.client_only);
  // process.env.B.c gives B because the name stops at the dot, and the bracketed read never
  // matches "process.env." at all.
  EXPECT_EQ(facts.env_reads, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(facts.specifiers, (std::vector<std::string>{"./y"})) << "relative specifiers only";
}

}  // namespace
}  // namespace tolvek
