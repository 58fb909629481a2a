/*
 * Builds small projects in temporary directories, runs discovery followed by validate_app, and
 * compares the report counts and a compact list of diagnostic codes and files. The cases pin down
 * the empty report, the counting of modules by distinct path text, the order in which findings are
 * raised and repeated, the substring nature of the default-export check, failures when a page
 * becomes unreadable after discovery, and the JSON layout of a report.
 */
#include "graph/validation.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_dir.hpp"

namespace tolvek {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAreArray;

// "CODE file" per diagnostic, the file relative to `root` (canonical spans made relative too).
std::vector<std::string> summary(const ValidationReport& report, const fs::path& root) {
  std::vector<std::string> out;
  // A span may hold either the canonical path or the root as written, so both prefixes are tried,
  // canonical first. A file under neither is kept whole.
  const std::string canonical_root = fs::canonical(root).native() + "/";
  const std::string written_root = root.native() + "/";
  for (const Diagnostic& d : report.diagnostics) {
    // Every diagnostic in these projects is expected to carry a span.
    std::string file = d.span->file.native();
    for (const std::string& prefix : {canonical_root, written_root}) {
      if (file.starts_with(prefix)) {
        file = file.substr(prefix.size());
        break;
      }
    }
    out.push_back(std::string(d.code) + " " + file);
  }
  return out;
}

// The project root is the parent of app, as validate_app expects.
std::expected<ValidationReport, TolvekError> validate(const fs::path& root) {
  auto manifest = discover_routes(root / "app");
  if (!manifest) return std::unexpected(manifest.error());
  return validate_app(root, *manifest);
}

TEST(ValidateApp, EmptyAppReport) {
  TestDir dir;
  fs::create_directories(dir.path() / "app");
  auto report = validate(dir.path());
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(write_pretty(*to_json(*report)),
            "{\n  \"routes\": 0,\n  \"pageRoutes\": 0,\n  \"apiRoutes\": 0,\n  \"clientModules\": 0,\n"
            "  \"serverModules\": 0,\n  \"diagnostics\": []\n}");
}

TEST(ValidateApp, CountsAndOrderOfDiagnostics) {
  TestDir dir;
  // app/page.tsx lacks a default export. shared.ts imports server-only and is reached by both
  // pages' client graphs. browser.ts imports client-only and is reached by the API route and by
  // b/server.ts. b/page.tsx and b/client.tsx read process.env.
  dir.write("app/page.tsx", "import { db } from './shared'\nexport function Home() {}\n");
  dir.write("app/shared.ts", "import 'server-only'\nexport const db = 1\n");
  dir.write("app/browser.ts", "import 'client-only'\n");
  dir.write("app/api/route.ts", "import '../browser'\nexport function GET() {}\n");
  dir.write("app/b/page.tsx", "import '../shared'\nexport default () => process.env.SECRET\n");
  dir.write("app/b/server.ts", "import '../browser'\n");
  // A client module's own imports are not followed.
  dir.write("app/b/client.tsx", "import '../guarded'\nconst s = process.env.SECRET\n");
  dir.write("app/guarded.ts", "import 'server-only'\n");

  auto report = validate(dir.path());
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(report->routes, 3u);
  EXPECT_EQ(report->page_routes, 2u);
  EXPECT_EQ(report->api_routes, 1u);
  // app/page.tsx, app/shared.ts (once, though two pages reach it), app/b/page.tsx, app/b/client.tsx.
  EXPECT_EQ(report->client_modules, 4u);
  // app/api/route.ts, app/browser.ts (once), app/b/server.ts.
  EXPECT_EQ(report->server_modules, 3u);
  // Routes in manifest order (/, /api, /b); within a route: the page check, its graph in sorted
  // order, then server modules, then client modules. Shared findings repeat per route.
  EXPECT_THAT(summary(*report, dir.path()), ElementsAreArray({
                                                "TOL1004 app/page.tsx",
                                                "TOL1007 app/shared.ts",
                                                "TOL1009 app/browser.ts",
                                                "TOL1008 app/b/page.tsx",
                                                "TOL1007 app/shared.ts",
                                                "TOL1009 app/browser.ts",
                                                "TOL1008 app/b/client.tsx",
                                            }));
}

TEST(ValidateApp, DistinctnessComparesPathTexts) {
  // A page reached once as discovered and once canonically, through its own import, is two
  // client modules; the self-import is checked under both names.
  TestDir dir;
  dir.write("app/page.tsx", "import './page'\nexport default () => process.env.KEY\n");
  // Writing the root with a trailing /. gives the discovered page a spelling that differs from the
  // resolved import, and that is what splits it into two texts, each with its process.env finding.
  auto report = validate(dir.path() / ".");
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(report->client_modules, 2u);
  EXPECT_EQ(report->diagnostics.size(), 2u);
}

TEST(ValidateApp, DefaultExportIsASubstringTest) {
  struct Case {
    const char* page;
    bool flagged;
  };
  // Only whether the text export default appears anywhere matters: a renamed default export and an
  // empty file are flagged.
  const Case cases[] = {
      {"export default function Page() {}", false},
      {"// TODO export default\nexport function Page() {}", false},  // a comment satisfies it
      {"function Page() {}\nexport { Page as default }", true},
      {"", true},
  };
  for (const Case& c : cases) {
    TestDir dir;
    dir.write("app/page.tsx", c.page);
    dir.write("app/api/route.ts", "");  // API routes are not tested
    auto report = validate(dir.path());
    ASSERT_TRUE(report);
    EXPECT_EQ(report->diagnostics.size(), c.flagged ? 1u : 0u) << c.page;
  }
}

TEST(ValidateApp, PageThatCannotBeReadFailsWithIo) {
  struct Case {
    const char* why;
    void (*spoil)(const fs::path& page);
    std::string message;
  };
  // Each case spoils the second page after discovery, so the manifest still lists it and the
  // failure comes from validation reading it. The expected messages are the text of the underlying
  // I/O error.
  const Case cases[] = {
      {"deleted after discovery", [](const fs::path& p) { fs::remove(p); },
       "No such file or directory (os error 2)"},
      {"not UTF-8", [](const fs::path& p) { std::ofstream(p) << "export default \xff"; },
       "stream did not contain valid UTF-8"},
      {"replaced by a directory", [](const fs::path& p) {
         fs::remove(p);
         fs::create_directory(p);
       },
       "Is a directory (os error 21)"},
  };
  for (const Case& c : cases) {
    TestDir dir;
    dir.write("app/a/page.tsx", "import 'server-only'\nexport default 1");  // a finding before the failure
    const fs::path page = dir.write("app/b/page.tsx", "export default 1");
    auto manifest = discover_routes(dir.path() / "app");
    ASSERT_TRUE(manifest);
    c.spoil(page);
    // a/page.tsx is validated first and raises a finding, yet the failure drops it along with the
    // whole report.
    auto report = validate_app(dir.path(), *manifest);
    ASSERT_FALSE(report) << c.why;
    ASSERT_NE(report.error().io(), nullptr) << c.why;
    EXPECT_EQ(report.error().text(), c.message) << c.why;
  }
}

TEST(ValidationReportJson, KeysAndDiagnostics) {
  TestDir dir;
  // An empty page raises exactly one finding, TOL1004, whose span has only a file, so line and
  // column are written as null.
  dir.write("app/page.tsx", "");
  auto report = validate(dir.path());
  ASSERT_TRUE(report);
  const std::string page = (dir.path() / "app/page.tsx").native();
  EXPECT_EQ(write_pretty(*to_json(*report)),
            "{\n  \"routes\": 1,\n  \"pageRoutes\": 1,\n  \"apiRoutes\": 0,\n  \"clientModules\": 1,\n"
            "  \"serverModules\": 0,\n  \"diagnostics\": [\n    {\n"
            "      \"code\": \"TOL1004\",\n"
            "      \"title\": \"Page is missing a default export\",\n"
            "      \"explanation\": \"Every page.tsx file must export a default component.\",\n"
            "      \"span\": {\n        \"file\": \"" + page + "\",\n        \"line\": null,\n"
            "        \"column\": null\n      },\n"
            "      \"import_chain\": [],\n"
            "      \"suggested_fix\": \"Add `export default function Page() { return <main /> }`.\",\n"
            "      \"affected_routes\": []\n    }\n  ]\n}");

  // Giving one span's file bytes that are not UTF-8 makes the whole report fail to serialise, not
  // just that entry.
  report->diagnostics.front().span->file = "app/\xff.tsx";
  auto json = to_json(*report);
  ASSERT_FALSE(json);
  EXPECT_EQ(json.error().message, "path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace tolvek
