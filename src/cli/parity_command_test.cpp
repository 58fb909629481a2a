/*
 * Tests the parity pieces from the bottom up. It covers path normalization, the one-line debug
 * text, the keyed side built from a real discovered tree, and the order in which comparison
 * results come out. It then runs test_parity as a whole with build steps written as lambdas. Each
 * TestDir is a fresh temporary folder, and with_root puts that folder in place of "{root}" in the
 * expected texts. Several expectations are built with debug_text, so they follow its format rather
 * than repeat it.
 */
#include "cli/parity_command.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "cli/test_build.hpp"
#include "cli/test_capture.hpp"
#include "support/test_dir.hpp"

namespace tolvek {
namespace {

namespace fs = std::filesystem;

// The two first rows show why normalization exists: a development path and a production path end
// in the same text.
TEST(NormalizeRoutePath, RelativeNamesJoinedBySlashes) {
  // Each row gives a directory, a path, the expected text and a reason that is printed when the
  // check fails.
  struct Row { fs::path dir, path; std::string_view out; const char* why; };
  const Row rows[] = {
      {"./app", "./app/blog/[slug]/page.tsx", "blog/[slug]/page.tsx", "development side"},
      {"site/.tolvek/server/app", "site/.tolvek/server/app/blog/[slug]/page.tsx", "blog/[slug]/page.tsx",
       "production side gives the same text"},
      {"app/", "app/x.ts", "x.ts", "a trailing separator of the directory is ignored"},
      {"ap", "app/x.ts", "app/x.ts", "components are compared, not bytes"},
      {"app", "other/x.ts", "other/x.ts", "outside the directory: the whole path"},
      {"app", "/srv/./x/../y.ts", "srv/x/y.ts", "root, \".\" and \"..\" are dropped, not resolved"},
      {"app", "app/a\\b.ts", "a/b.ts", "backslashes become slashes"},
      {"app", "app/\xff.ts", "\xEF\xBF\xBD.ts", "invalid UTF-8 replaced"},
  };
  // In the "ap" row, "ap" is not a whole component of "app/x.ts", so nothing is stripped and the
  // full path comes out.
  for (const Row& row : rows) EXPECT_EQ(normalize_route_path(row.dir, row.path), row.out) << row.why;
}

TEST(ParityRoute, DebugTextOnOneLine) {
  struct Row { ParityRoute route; std::string_view text; };
  const Row rows[] = {
      {{"blog/[slug]/page.tsx", {"app/layout"}, {}, {"blog/[slug]/client.tsx"}, "Node"},
       R"(ParityRoute { file: "blog/[slug]/page.tsx", layout_chain: ["app/layout"], server_modules: [], )"
       R"(client_modules: ["blog/[slug]/client.tsx"], runtime: "Node" })"},
      {{"a \"b\"\\\n\xE2\x80\x8B.tsx", {"app/layout", "app/x/layout"}, {"x/server.ts", "x/action.ts"}, {}, "Edge"},
       R"(ParityRoute { file: "a \"b\"\\\n\u{200b}.tsx", layout_chain: ["app/layout", "app/x/layout"], )"
       R"(server_modules: ["x/server.ts", "x/action.ts"], client_modules: [], runtime: "Edge" })"},
  };
  for (const Row& row : rows) EXPECT_EQ(debug_text(row.route), row.text);
}

// Both sides discovered from real trees: the route file, layouts and neighbour modules are
// normalized against each side's own application directory and keyed by kind and pattern.
TEST(ParitySide, KeysAndNormalizedRoutes) {
  // The files have function bodies so that discovery treats them as modules; every route shares
  // the root layout.
  TestDir dir;
  for (const char* file : {"app/layout.tsx", "app/blog/[slug]/page.tsx", "app/blog/[slug]/client.tsx",
                           "app/api/users/route.ts", "app/api/users/server.ts"}) {
    dir.write(file, "export default function X() {}\n");
  }
  // Discovery must succeed here, because every later expectation depends on the manifest.
  const auto manifest = discover_routes(dir.path() / "app");
  ASSERT_TRUE(manifest);
  // "Api" sorts before "Page" by bytes. route.ts is keyed "Api"; server.ts and client.tsx beside a
  // route fill server_modules and client_modules; [slug] becomes :slug in the key.
  const ParitySide expected = {
      {"Api /api/users", {"api/users/route.ts", {"app/layout"}, {"api/users/server.ts"}, {}, "Node"}},
      {"Page /blog/:slug", {"blog/[slug]/page.tsx", {"app/layout"}, {}, {"blog/[slug]/client.tsx"}, "Node"}},
  };
  EXPECT_EQ(parity_side(*manifest), expected);
}

TEST(CompareParity, EveryFieldCountsAndFailuresKeepTheirOrder) {
  // Every field of base is non-empty, so a change to any single field is visible.
  const ParityRoute base{"x/page.tsx", {"app/layout"}, {"x/server.ts"}, {"x/client.tsx"}, "Node"};
  struct Row { ParityRoute prod; const char* why; };
  std::vector<Row> rows;
  // Pointers to members let one loop alter each string field by appending "x".
  for (auto [field, why] : {std::pair{&ParityRoute::file, "file"}, {&ParityRoute::runtime, "runtime"}}) {
    ParityRoute changed = base;
    changed.*field += "x";
    rows.push_back({changed, why});
  }
  // The vector fields are altered by clearing them.
  for (auto [field, why] : {std::pair{&ParityRoute::layout_chain, "layout chain"},
                            {&ParityRoute::server_modules, "server modules"},
                            {&ParityRoute::client_modules, "client modules"}}) {
    ParityRoute changed = base;
    (changed.*field).clear();
    rows.push_back({changed, why});
  }
  for (const Row& row : rows) {
    // Each single-field change must give exactly one mismatch message and no pass.
    const ParityComparison comparison = compare_parity({{"Page /x", base}}, {{"Page /x", row.prod}});
    EXPECT_TRUE(comparison.passed.empty()) << row.why;
    EXPECT_EQ(comparison.failures, std::vector<std::string>{"Page /x mismatch\n  dev:  " + debug_text(base) +
                                                            "\n  prod: " + debug_text(row.prod)})
        << row.why;
  }

  // Development keys in order, then the production-only keys in order.
  const ParityRoute other{"y.ts", {}, {}, {}, "Node"};
  // Byte order puts "Page /" before "Page /0" before "Page /b". The dev walk gives: Api /a pass,
  // Page / pass, Page /b mismatch, Page /c missing. The prod walk then adds Api /z and Page /0 in
  // that order.
  const ParityComparison comparison =
      compare_parity({{"Api /a", base}, {"Page /", base}, {"Page /b", base}, {"Page /c", base}},
                     {{"Api /a", base}, {"Api /z", base}, {"Page /", base}, {"Page /0", base}, {"Page /b", other}});
  EXPECT_EQ(comparison.passed, (std::vector<std::string>{"Api /a", "Page /"}));
  EXPECT_EQ(comparison.failures, (std::vector<std::string>{
                                     "Page /b mismatch\n  dev:  " + debug_text(base) + "\n  prod: " + debug_text(other),
                                     "Page /c exists in dev but not production",
                                     "Api /z exists in production but not dev",
                                     "Page /0 exists in production but not dev",
                                 }));
}

// The whole command over small projects, with a build that copies app without symbolic links.
TEST(TestParity, ReportsAndExitStatuses) {
  // A failing build must end the command with its own error, before anything is printed.
  const BuildStep failing_build = [](BuildArgs) -> std::expected<void, CommandError> {
    return std::unexpected(CommandError("build validation failed with 1 diagnostic(s)"));
  };
  // The real build, then a route file left in the production tree by hand.
  const BuildStep build_then_add = [](BuildArgs args) -> std::expected<void, CommandError> {
    // The build runs first, then a page is added only to the production tree, so that tree has a
    // route dev lacks.
    auto built = fake_build()(args);
    fs::create_directories(args.root / ".tolvek/server/app/extra");
    std::ofstream(args.root / ".tolvek/server/app/extra/page.tsx") << "export default function X() {}\n";
    return built;
  };
  // No build output exists, so discovering the production tree fails with TOL1001.
  const BuildStep no_output = [](BuildArgs) -> std::expected<void, CommandError> { return {}; };
  const std::string page = "export default function X() {}\n";
  struct Row {
    const char* name;
    std::vector<std::string> files;
    bool link_server_module;
    const BuildStep* build;
    CommandOutput expected;
  };
  // fake_build is made once here, so that rows can point at it.
  const BuildStep copy = fake_build();
  // In the "no routes" row, app holds only readme.md, and the command still passes with 0 routes.
  // In the linked row, the copy skips the symbolic link, so about/server.ts appears only in
  // development.
  const Row rows[] = {
      {"everything copied: PASS per route in key order, Api first",
       {"app/page.tsx", "app/layout.tsx", "app/api/users/route.ts", "app/blog/[slug]/page.tsx",
        "app/blog/[slug]/client.tsx"},
       false, &copy,
       {"fake build of {root}\nPASS Api /api/users dev/prod match\nPASS Page / dev/prod match\n"
        "PASS Page /blog/:slug dev/prod match\nParity passed for 3 routes\n",
        "", ""}},
      {"no routes", {"app/readme.md"}, false, &copy, {"fake build of {root}\nParity passed for 0 routes\n", "", ""}},
      {"a linked server module is seen in development only",
       {"app/page.tsx", "app/about/page.tsx", "shared/server.ts"}, true, &copy,
       {"fake build of {root}\nPASS Page / dev/prod match\n",
        "FAIL Page /about mismatch\n"
        R"(  dev:  ParityRoute { file: "about/page.tsx", layout_chain: [], server_modules: ["about/server.ts"], )"
        R"(client_modules: [], runtime: "Node" })"
        "\n"
        R"(  prod: ParityRoute { file: "about/page.tsx", layout_chain: [], server_modules: [], client_modules: [], )"
        R"(runtime: "Node" })"
        "\n",
        "Error: dev/prod parity failed\n"}},
      {"a route only in the production tree", {"app/page.tsx"}, false, &build_then_add,
       {"fake build of {root}\nPASS Page / dev/prod match\n", "FAIL Page /extra exists in production but not dev\n",
        "Error: dev/prod parity failed\n"}},
      {"a failing build ends it before any comparison", {"app/page.tsx"}, false, &failing_build,
       {"", "", "Error: build validation failed with 1 diagnostic(s)\n"}},
      {"no production tree fails its discovery", {"app/page.tsx"}, false, &no_output,
       {"", "",
        "Error: TOL1001: App directory was not found\nFile: {root}/.tolvek/server/app\n\nWhy:\n  Tolvek expects an "
        "app directory with page.tsx or route.ts files.\n\nFix:\n  Create app/page.tsx or set appDir in "
        "tolvek.config.ts.\n\n"}},
  };
  for (const Row& row : rows) {
    // A fresh folder per row keeps the trees of different rows apart.
    TestDir dir;
    for (const std::string& file : row.files) dir.write(file, page);
    // The parent folder app/about already exists, because writing app/about/page.tsx created it;
    // the link's target lies outside app.
    if (row.link_server_module) fs::create_symlink(dir.path() / "shared/server.ts", dir.path() / "app/about/server.ts");
    const CommandOutput output = capture_command([&] { return test_parity(ProjectArgs{dir.path()}, *row.build); });
    // with_root is applied to out and failure but not to err, because no err text holds the root.
    EXPECT_EQ(output, (CommandOutput{with_root(row.expected.out, dir.path()), row.expected.err,
                                     with_root(row.expected.failure, dir.path())}))
        << row.name;
  }
}

}  // namespace
}  // namespace tolvek
