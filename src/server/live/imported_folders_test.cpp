/*
 * Tests the import-following watch rules against a temporary project tree that TestDir writes.
 * imported_folders is checked on a tree whose scripts import across folders. SourceFolders::keep
 * is checked on paths before and after a page starts importing, and again with import following
 * switched off. is_source_file is checked on a set of file names. Each test builds its
 * ServerConfig with ServerConfig::dev over the test directory.
 */
#include "server/live/imported_folders.hpp"

#include <gtest/gtest.h>

#include "support/test_dir.hpp"

namespace tolvek {
namespace {

namespace fs = std::filesystem;

TEST(ImportedFolders, KeepsTheTopFoldersOfModulesImportedFromOutsideTheWatchedOnes) {
  TestDir dir;
  dir.write("app/page.tsx", "import { posts } from \"../lib/posts\";\nimport \"./page.css\";\nexport default 1;\n");
  dir.write("app/layout.tsx", "import { site } from \"../src/config/site\";\nexport default 1;\n");
  dir.write("components/Nav.tsx", "import { links } from \"../utils\";\nexport const Nav = 1;\n");
  dir.write("server/db.ts", "import { url } from \"../config\";\nimport { x } from \"../node_modules/pkg/x\";\n");
  dir.write("lib/posts.ts", "import { slug } from \"../helpers/slug\";\nexport const posts = [];\n");
  dir.write("helpers/slug.ts", "export const slug = 1;\n");
  dir.write("src/config/site.ts", "export const site = 1;\n");
  dir.write("utils/index.ts", "import { c } from \"../components/Nav\";\nexport const links = 1;\n");
  dir.write("config.ts", "export const url = 1;\n");  // in the root itself: no folder of its own
  dir.write("node_modules/pkg/x.ts", "export const x = 1;\n");
  dir.write("unused/thing.ts", "export const thing = 1;\n");  // imported by nobody
  const ServerConfig config = ServerConfig::dev(dir.path(), "127.0.0.1", 0);
  // The expected folders come out in byte order. helpers is reached through lib/posts, src through
  // app/layout and utils through components/Nav. config.ts sits in the root, node_modules is never
  // watched and unused is imported by nobody, so they give no folder. utils importing components
  // adds nothing, since components is always watched.
  EXPECT_EQ(imported_folders(config), (std::vector<fs::path>{dir.path() / "helpers", dir.path() / "lib",
                                                             dir.path() / "src", dir.path() / "utils"}));
}

TEST(SourceFolders, KeepsWatchedFoldersAndLearnsFoldersAPageStartsImportingFrom) {
  TestDir dir;
  dir.write("app/page.tsx", "export default 1;\n");
  dir.write("lib/posts.ts", "import { slug } from \"../helpers/slug\";\nexport const posts = [];\n");
  dir.write("helpers/slug.ts", "export const slug = 1;\n");
  const ServerConfig config = ServerConfig::dev(dir.path(), "127.0.0.1", 0);
  std::vector<fs::path> handed;
  // The callback records each folder handed to it and returns true, so every handed folder becomes
  // imported.
  SourceFolders folders(config, true, [&handed](const fs::path& folder) {
    handed.push_back(folder);
    return true;
  });
  const fs::path root = folders.root();
  // Nothing is imported at the start because app/page.tsx has no imports yet, so lib and helpers
  // are not reached.
  EXPECT_EQ(folders.imported(), std::vector<fs::path>{});
  struct Row {
    const char* path;
    bool kept;
    const char* why;
  };
  const auto check = [&folders, &root](std::initializer_list<Row> rows) {
    for (const Row& row : rows) EXPECT_EQ(folders.keep(root / row.path), row.kept) << row.path << ": " << row.why;
  };
  check({
      {"app/notes.md", true, "every file of an always-watched folder counts"},
      {"components/Nav.tsx", true, "an always-watched folder created after the start"},
      {"lib/posts.ts", false, "nothing imports lib/ yet"},
      {"package.json", false, "directly in the root"},
      {"lib", false, "a folder created directly in the root is no change by itself"},
  });
  // Rewriting the page adds an import of lib/posts. The next keep of that page reads the file and
  // learns lib, and helpers through lib/posts.
  dir.write("app/page.tsx", "import { posts } from \"../lib/posts\";\nexport default 1;\n");
  check({{"app/page.tsx", true, "the page now imports lib/posts, which imports helpers/slug"}});
  // Both folders were handed over by that single keep call, in the order shown.
  EXPECT_EQ(handed, (std::vector<fs::path>{root / "helpers", root / "lib"}));
  check({
      {"lib/posts.ts", true, "imported now"},
      {"helpers/slug.ts", true, "reached through lib/posts"},
      {"lib/data.jsonl", false, "only source files count in an imported folder"},
      {"unused/thing.ts", false, "imported by nobody"},
  });
  // A path outside the root is kept without any check of its folder or extension.
  EXPECT_TRUE(folders.keep("/elsewhere/file.ts")) << "outside the root: the platform reported it for a reason";
}

TEST(SourceFolders, WithoutImportsKeepsOnlyTheAlwaysWatchedFolders) {
  TestDir dir;
  dir.write("app/page.tsx", "import { posts } from \"../lib/posts\";\nexport default 1;\n");
  dir.write("lib/posts.ts", "export const posts = [];\n");
  // With follow_imports false, the page's import of lib/posts is never read, so lib/posts.ts is
  // never reported.
  SourceFolders folders(ServerConfig::dev(dir.path(), "127.0.0.1", 0), false, [](const fs::path&) { return true; });
  EXPECT_EQ(folders.imported(), std::vector<fs::path>{});
  EXPECT_TRUE(folders.keep(folders.root() / "app/page.tsx"));
  EXPECT_FALSE(folders.keep(folders.root() / "lib/posts.ts"));
}

TEST(IsSourceFile, ScriptsStyleSheetsAndJsonOnly) {
  // Letter case does not matter: a.TSX counts as a source file.
  for (const char* name : {"a.ts", "a.TSX", "a.js", "a.jsx", "a.mjs", "a.cjs", "a.css", "a.json"}) {
    EXPECT_TRUE(is_source_file(name)) << name;
  }
  // guestbook.jsonl is rejected although its extension begins with json. a.ts.swp is rejected
  // because only the last extension is checked.
  for (const char* name : {"notes.md", "guestbook.jsonl", "a.ts.swp", "Makefile", ".env"}) {
    EXPECT_FALSE(is_source_file(name)) << name;
  }
}

}  // namespace
}  // namespace tolvek
