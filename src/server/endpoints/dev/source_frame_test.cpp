/*
 * Tests the source-place helpers on files written into temporary directories. Most checks use a
 * five-line page whose third line throws. The tests cover which error text yields a place, which
 * names count as project files, and how frames are numbered, padded and marked.
 */
#include "server/endpoints/dev/source_frame.hpp"

#include <gtest/gtest.h>

#include "support/test_dir.hpp"

namespace tolvek {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPage =
    "export default function Boom() {\n"
    "  const x = 1;\n"
    "  throw new Error(\"kaboom\");\n"
    "  return <p>{x}</p>;\n"
    "}\n";

// The node_modules file is written inside the project so that a frame naming it is passed over for
// being in node_modules, not for being outside the root.
TEST(FindSourceLocation, TakesTheFirstPlaceInAProjectFile) {
  TestDir dir;
  dir.write("app/boom/page.tsx", kPage);
  dir.write("node_modules/react/index.js", "x\n");
  TestDir elsewhere;
  elsewhere.write("outside.tsx", "x\n");
  // The expected paths are built from the canonical root because project_file returns canonical
  // paths.
  const fs::path root = fs::canonical(dir.path());
  const fs::path page = root / "app/boom/page.tsx";
  const std::string outside = (fs::canonical(elsewhere.path()) / "outside.tsx").string();
  struct Row {
    std::string_view why;
    std::string text;
    std::optional<SourceLocation> expected;
  };
  // The rows are tried in order on the same root. The node_modules row proves the scan goes on
  // past rejected candidates to a later frame.
  const Row rows[] = {
      {"a V8 stack frame in parentheses", "Error: kaboom\n    at Boom (" + page.string() + ":3:9)\n",
       SourceLocation{page, 3, 9}},
      {"a frame without a function name, as a file URL", "    at file://" + page.string() + ":4:2",
       SourceLocation{page, 4, 2}},
      {"esbuild's relative path and 0-based column", "app/boom/page.tsx:3:0: ERROR: Expected \">\"",
       SourceLocation{page, 3, 1}},
      {"frames in node_modules and outside the project are passed over",
       "at f (" + (root / "node_modules/react/index.js").string() + ":1:1)\nat g (" + outside + ":1:1)\nat Boom (" +
           page.string() + ":2:3)",
       SourceLocation{page, 2, 3}},
      {"a missing file", "app/gone.tsx:1:1", std::nullopt},
      {"line 0 is no line", "app/boom/page.tsx:0:4", std::nullopt},
      {"a time of day is not a place", "at 12:30:15 the page failed", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    // The uncanonical directory is passed as root, so the function must resolve the root itself.
    EXPECT_EQ(find_source_location(row.text, dir.path()), row.expected);
  }
}

TEST(ProjectFile, FollowsLinksAndRefusesWhatEndsOutsideTheRoot) {
  TestDir dir;
  TestDir elsewhere;
  dir.write("app/page.tsx", "x");
  elsewhere.write("secret.txt", "s");
  fs::create_symlink(elsewhere.path() / "secret.txt", dir.path() / "app/link.txt");
  // A link that stays inside the project is accepted and resolves to its target's path, not to the
  // link's own name.
  fs::create_symlink(dir.path() / "app/page.tsx", dir.path() / "app/inside-link.tsx");
  const fs::path root = fs::canonical(dir.path());
  EXPECT_EQ(project_file(dir.path(), "app/page.tsx"), root / "app/page.tsx");
  EXPECT_EQ(project_file(dir.path(), "app/inside-link.tsx"), root / "app/page.tsx");
  EXPECT_EQ(project_file(dir.path(), (root / "app/page.tsx").string()), root / "app/page.tsx");
  EXPECT_EQ(project_file(dir.path(), "app/link.txt"), std::nullopt);
  // The ".." components are removed only after resolution, so this name is refused because it ends
  // in elsewhere.
  EXPECT_EQ(project_file(dir.path(), "app/../../" + elsewhere.path().filename().string() + "/secret.txt"), std::nullopt);
  EXPECT_EQ(project_file(dir.path(), (elsewhere.path() / "secret.txt").string()), std::nullopt);
  EXPECT_EQ(project_file(dir.path(), "app"), std::nullopt);  // a directory
  EXPECT_EQ(project_file(dir.path(), ""), std::nullopt);
}

TEST(SourceFrame, ShowsTheLinesAroundThePlaceWithACaretUnderTheColumn) {
  TestDir dir;
  const fs::path page = dir.write("page.tsx", kPage);
  EXPECT_EQ(source_frame({page, 3, 9}, 1),
            "  2 |   const x = 1;\n"
            "> 3 |   throw new Error(\"kaboom\");\n"
            "    |         ^\n"
            "  4 |   return <p>{x}</p>;\n");
  // At the start of the file the frame starts at line 1; the number column takes the widest.
  std::string long_file;
  for (int i = 1; i <= 12; ++i) long_file += "l" + std::to_string(i) + "\n";
  const fs::path numbered = dir.write("numbered.ts", long_file);
  EXPECT_EQ(source_frame({numbered, 10, 1}, 1), "   9 | l9\n> 10 | l10\n     | ^\n  11 | l11\n");
  // A tab stays a tab under the caret; a character of several bytes counts once.
  const fs::path tabbed = dir.write("tabbed.ts", "\tconst é = boom;\r\n");
  EXPECT_EQ(source_frame({tabbed, 1, 12}, 3), "> 1 | \tconst é = boom;\n    | \t          ^\n");
  EXPECT_EQ(source_frame({page, 6, 1}), std::nullopt);  // past the last line
  EXPECT_EQ(source_frame({dir.path() / "gone.ts", 1, 1}), std::nullopt);
}

}  // namespace
}  // namespace tolvek
