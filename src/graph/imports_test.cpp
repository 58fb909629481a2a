/*
 * Tests the line scanner and quote extraction, then graph collection through real files in a
 * temporary directory: which candidate a specifier resolves to, cycles, unreadable members,
 * symbolic links and relative start paths. Graph expectations are built as byte-ordered path texts
 * because ModuleGraph is an ordered set, and every member other than the start is compared in its
 * canonical form.
 */
#include "graph/imports.hpp"
#include "graph/module_cache.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_dir.hpp"

namespace tolvek {
namespace {

// The graph as every caller collects it: through a fresh module cache.
ModuleGraph collect_relative_graph(const std::filesystem::path& start) { return ModuleCache().graph(start.native()); }

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Canonical form of an existing path, as the cache reports members; std::filesystem::canonical
// throws when the path is missing, so only existing targets are passed.
std::string canonical_text(const fs::path& path) { return fs::canonical(path).native(); }

TEST(QuotedValue, FirstQuoteCharacterDecides) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> expected;
  };
  // Only the first quote character counts: in "a\"b" the value ends at the escaped quote and keeps
  // the backslash, and 'mixed" fails because no second ' follows.
  const Case cases[] = {
      {R"(x from "./a";)", "./a"},
      {R"('./a"b')", "./a\"b"},             // the other quote is an ordinary character
      {R"("./a'b")", "./a'b"},
      {R"("")", ""},                          // adjacent quotes give the empty text
      {R"("a\"b")", "a\\"},                   // no escape sequences
      {"`./tpl`", std::nullopt},              // backquotes are not quotes
      {"no quotes", std::nullopt},
      {R"(x "unclosed)", std::nullopt},
      {R"(x 'mixed")", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(quoted_value(c.text), c.expected) << c.text;
}

TEST(ImportSpecifiers, LineForms) {
  struct Case {
    const char* why;
    std::string_view line;
    std::vector<std::string> expected;
  };
  // A line holding " from " is judged only by the text after it, so the broken import yields
  // nothing rather than falling back to its leading import; dynamic import, require and @import
  // match neither form.
  const Case cases[] = {
      {"default import", R"(import Button from "./button";)", {"./button"}},
      {"named import", R"(import { a, b } from './ab')", {"./ab"}},
      {"namespace import", R"(import * as ns from "./ns")", {"./ns"}},
      {"type-only import", R"(import type { T } from "./types")", {"./types"}},
      {"re-export", R"(export { x } from "./x")", {"./x"}},
      {"star re-export", R"(export * from '../lib')", {"../lib"}},
      {"closing line of a multi-line import", R"(} from "./many";)", {"./many"}},
      {"side-effect import", R"(import "./globals.css";)", {"./globals.css"}},
      {"leading white space and CRLF", "    import './crlf'\r", {"./crlf"}},
      {"Unicode white space is trimmed too", "\u00A0\u3000import './nbsp'", {"./nbsp"}},
      {"packages are returned, not judged", R"(import React from "react")", {"react"}},
      {"only the first from counts", R"(export { a } from './a' // from './b')", {"./a"}},
      {"a comment with from and a quote is followed", R"(// copied from "./doc")", {"./doc"}},
      {"only the first statement of a line", R"(import './a'; import './b')", {"./a"}},
      {"unbalanced quote after from, even for an import line", R"(import x from "./broken)", {}},
      {"from without a quoted value", "import x from react", {}},
      {"dynamic import", R"(const m = await import("./lazy"))", {}},
      {"require", R"(const r = require("./r"))", {}},
      {"first line of a multi-line import", "import {", {}},
      {"from at the start of a trimmed line", R"(  from "./x")", {}},
      {"import glued to a word", R"(importx './y')", {}},
      {"style sheet @import", R"(@import "./other.css";)", {}},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(import_specifiers(c.line), ElementsAreArray(c.expected)) << c.why;
  }
  // Blank lines give nothing, and repeats of the same specifier stay.
  EXPECT_THAT(import_specifiers("import './a'\nimport './a'\n\nexport * from './b'"),
              ElementsAre("./a", "./a", "./b"))
      << "line order, duplicates kept";
}

// Each case writes only the listed files, so the first existing candidate in the cache's order
// decides.
TEST(CollectRelativeGraph, ResolutionCandidates) {
  struct Case {
    const char* why;
    std::vector<const char*> files;  // under src/, besides the importer src/sub/page.tsx
    const char* specifier;
    const char* expected;  // relative to src/, or nullptr when nothing is followed
  };
  // Worked example: "./utils.client" joins to src/sub/utils.client and the candidates cut at its
  // last dot, trying src/sub/utils.ts and so on, so utils.client.ts is never tried; "./mod.ts"
  // exists only as a directory, so .tsx replaces .ts; "./lib/" ends with a slash, so only index
  // files are tried.
  const Case cases[] = {
      {"exact file first", {"sub/m", "sub/m.ts"}, "./m", "sub/m"},
      {"ts before tsx, js and jsx", {"sub/m.tsx", "sub/m.ts", "sub/m.js"}, "./m", "sub/m.ts"},
      {"js before jsx", {"sub/m.jsx", "sub/m.js"}, "./m", "sub/m.js"},
      {"extension candidates replace the last extension", {"sub/utils.ts"}, "./utils.client", "sub/utils.ts"},
      {"an existing dotted name is taken as is", {"sub/utils.client", "sub/utils.ts"}, "./utils.client", "sub/utils.client"},
      {"never name.ext.ts", {"sub/utils.client.ts"}, "./utils.client", nullptr},
      {"data.js before data.ts", {"sub/data.js", "sub/data.ts"}, "./data.js", "sub/data.js"},
      {"data.js falls back to data.ts", {"sub/data.ts"}, "./data.js", "sub/data.ts"},
      {"index files in order", {"sub/lib/index.jsx", "sub/lib/index.tsx"}, "./lib", "sub/lib/index.tsx"},
      {"extension candidates before index files", {"sub/lib.js", "sub/lib/index.ts"}, "./lib", "sub/lib.js"},
      {"a directory without index files is dropped", {"sub/empty/readme.md"}, "./empty", nullptr},
      {"a directory named like a module is not a file", {"sub/mod.ts/x", "sub/mod.tsx"}, "./mod.ts", "sub/mod.tsx"},
      {". names the current directory's index", {"sub/index.ts"}, ".", "sub/index.ts"},
      {".. names the parent directory's index", {"index.js"}, "..", "index.js"},
      {"a trailing slash names a directory", {"sub/lib.ts", "sub/lib/index.ts"}, "./lib/", "sub/lib/index.ts"},
      {"parent specifiers", {"shared/button.tsx"}, "../shared/button", "shared/button.tsx"},
      {"missing target is dropped", {}, "./nothing", nullptr},
      {"packages are not followed", {"sub/react.ts"}, "react", nullptr},
      {"aliases are not followed", {"sub/@/lib/y.ts"}, "@/lib/y", nullptr},
  };
  for (const Case& c : cases) {
    TestDir dir;
    const fs::path src = dir.path() / "src";
    for (const char* f : c.files) dir.write(fs::path("src") / f, "export const x = 1;\n");
    // The importer is written after the targets, in a fresh directory for each case.
    const fs::path page = dir.write("src/sub/page.tsx", std::string("import x from \"") + c.specifier + "\";\n");
    // The start stays in the form it was passed; only the resolved target is canonical.
    std::vector<std::string> expected = {page.native()};
    if (c.expected) expected.push_back(canonical_text(src / c.expected));
    // Sorted to match the set's byte order.
    std::sort(expected.begin(), expected.end());
    EXPECT_THAT(collect_relative_graph(page), ElementsAreArray(expected)) << c.why;
  }
}

TEST(CollectRelativeGraph, CyclesSelfImportsAndTheStartAsPassed) {
  TestDir dir;
  // a.ts imports itself, and b.ts imports a.ts back and reaches itself through the test
  // directory's own name.
  dir.write("a.ts", "import './a'\nimport { b } from './b'\n");
  dir.write("b.ts", "export { a } from './a';\nexport * from '../" + dir.path().filename().native() + "/b'\n");
  const fs::path start = dir.path() / "sub" / ".." / "a.ts";
  // sub must exist, because the start's sub/.. is read and walked as written.
  fs::create_directories(dir.path() / "sub");
  // The start stays as written; its own import adds the canonical path as a second member.
  EXPECT_THAT(collect_relative_graph(start),
              ElementsAre(canonical_text(dir.path() / "a.ts"), canonical_text(dir.path() / "b.ts"),
                          start.native()));
}

TEST(CollectRelativeGraph, UnreadableMembersLeadNowhere) {
  TestDir dir;
  const fs::path page = dir.write("page.tsx",
                                  "import logo from './logo.png'\n"
                                  "import './styles.css'\n"
                                  "import data from './data.json'\n");
  // The bytes before the import line fail the UTF-8 check, so the whole file yields no specifiers
  // and hidden.ts never joins the graph.
  dir.write("logo.png", "\x89PNG\r\n\x1a\n\xff\xfe\nimport './hidden'\n");
  // @import does not start a line with "import ", so more.css is not followed.
  dir.write("styles.css", "@import './more.css';\n");
  dir.write("data.json", "{}");
  dir.write("hidden.ts");
  dir.write("more.css");
  const auto canonical = [&](const char* name) { return canonical_text(dir.path() / name); };
  EXPECT_THAT(collect_relative_graph(page),
              ElementsAre(canonical("data.json"), canonical("logo.png"), page.native(), canonical("styles.css")));

  const fs::path missing = dir.path() / "missing.tsx";
  // A missing start and a directory both stay members that lead nowhere.
  EXPECT_THAT(collect_relative_graph(missing), ElementsAre(missing.native()));
  EXPECT_THAT(collect_relative_graph(dir.path()), ElementsAre(dir.path().native())) << "a directory";
}

TEST(CollectRelativeGraph, SymbolicLinksResolveToTheirTargets) {
  TestDir dir;
  dir.write("real/lib/util.ts", "import './peer'\n");
  dir.write("real/lib/peer.ts");
  fs::create_directory_symlink(dir.path() / "real" / "lib", dir.path() / "linked");
  // The import resolves through the link, and util's own './peer' is then found next to util's
  // canonical path.
  const fs::path page = dir.write("app/page.tsx", "import { u } from '../linked/util'\n");
  EXPECT_THAT(collect_relative_graph(page),
              ElementsAre(page.native(), canonical_text(dir.path() / "real/lib/peer.ts"),
                          canonical_text(dir.path() / "real/lib/util.ts")));
}

TEST(CollectRelativeGraph, RelativeStartPaths) {
  TestDir dir;
  dir.write("app/page.tsx", "import './lib'\n");
  dir.write("app/lib.ts");
  const fs::path before = fs::current_path();
  // The cache resolves relative texts against the current directory, so both graphs are built
  // before it is restored.
  fs::current_path(dir.path());
  const ModuleGraph graph = collect_relative_graph("./app/page.tsx");
  const ModuleGraph bare = collect_relative_graph("app/page.tsx");
  fs::current_path(before);
  const std::string lib = canonical_text(dir.path() / "app/lib.ts");
  // Byte order: "./app/page.tsx" sorts before the absolute lib path because '.' is below '/',
  // while "app/page.tsx" sorts after it.
  EXPECT_THAT(graph, ElementsAre("./app/page.tsx", lib));
  EXPECT_THAT(bare, ElementsAre(lib, "app/page.tsx"));
}

}  // namespace
}  // namespace tolvek
