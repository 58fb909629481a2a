/*
 * Builds a small project on disk and checks which imported folders are found, then which file
 * names count as sources.
 */
#include "server/imported_folders.hpp"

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
  // The helpers folder is reached only through lib/posts.ts, which shows that imports are followed
  // beyond the first step.
  dir.write("lib/posts.ts", "import { slug } from \"../helpers/slug\";\nexport const posts = [];\n");
  dir.write("helpers/slug.ts", "export const slug = 1;\n");
  dir.write("src/config/site.ts", "export const site = 1;\n");
  // utils imports back into components, which stays out of the result because it is always
  // watched.
  dir.write("utils/index.ts", "import { c } from \"../components/Nav\";\nexport const links = 1;\n");
  dir.write("config.ts", "export const url = 1;\n");  // in the root itself: no folder of its own
  dir.write("node_modules/pkg/x.ts", "export const x = 1;\n");
  dir.write("unused/thing.ts", "export const thing = 1;\n");  // imported by nobody
  const ServerConfig config = ServerConfig::dev(dir.path(), "127.0.0.1", 0);
  // Expected in byte order; config.ts in the root, node_modules and the never-imported unused
  // folder all give nothing.
  EXPECT_EQ(imported_folders(config), (std::vector<fs::path>{dir.path() / "helpers", dir.path() / "lib",
                                                             dir.path() / "src", dir.path() / "utils"}));
}

TEST(IsSourceFile, ScriptsStyleSheetsAndJsonOnly) {
  for (const char* name : {"a.ts", "a.TSX", "a.js", "a.jsx", "a.mjs", "a.cjs", "a.css", "a.json"}) {
    EXPECT_TRUE(is_source_file(name)) << name;
  }
  // guestbook.jsonl and a.ts.swp fail because only the text after the last dot is compared;
  // Makefile has no dot, and .env has the extension env.
  for (const char* name : {"notes.md", "guestbook.jsonl", "a.ts.swp", "Makefile", ".env"}) {
    EXPECT_FALSE(is_source_file(name)) << name;
  }
}

}  // namespace
}  // namespace tolvek
