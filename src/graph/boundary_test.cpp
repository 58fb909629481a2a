/*
 * Drives the boundary checks against real files in temporary directories. A case table covers how
 * markers are quoted, how environment names are read and bounded, which path components count as a
 * server folder and the order of findings. A second test checks canonical comparison through a
 * symlinked root and ".." segments. The last one fixes the full text of all four diagnostics.
 */
#include "graph/boundary.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_dir.hpp"

namespace tolvek {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAreArray;

// "TOL1008 NAME" for environment findings, the bare code for the others.
std::vector<std::string> summary(const std::vector<Diagnostic>& diagnostics) {
  // Reduces findings to comparable strings. For TOL1008 the name is cut from the explanation
  // between "process.env." (12 characters) and the next backquote, so "`process.env.TOKEN` is..."
  // gives "TOL1008 TOKEN".
  std::vector<std::string> out;
  for (const Diagnostic& d : diagnostics) {
    std::string line = d.code;
    if (std::string_view(d.code) == "TOL1008") {
      const auto start = d.explanation.find("process.env.") + 12;
      line += " " + d.explanation.substr(start, d.explanation.find('`', start) - start);
    }
    out.push_back(line);
  }
  return out;
}

TEST(ValidateClientModule, Findings) {
  struct Case {
    const char* why;
    const char* file;  // relative to the project root
    std::string content;
    std::vector<std::string> expected;
  };
  // Each file path is placed under project, which is the root passed below, so "server/db.ts" lies
  // in a server folder inside the root.
  const Case cases[] = {
      {"private env read", "app/page.tsx", "const url = process.env.DATABASE_URL;", {"TOL1008 DATABASE_URL"}},
      {"public prefix, also alone", "app/a.ts", "process.env.TOLVEK_PUBLIC_API_URL + process.env.TOLVEK_PUBLIC_", {}},
      {"the prefix is case-sensitive", "app/a.ts", "process.env.tolvek_public_x", {"TOL1008 tolvek_public_x"}},
      {"a dot ends the name", "app/a.ts", "process.env.API_KEY.length", {"TOL1008 API_KEY"}},
      {"one finding per read, in text order", "app/a.ts",
       "process.env.B; process.env.A1_x; process.env.B", {"TOL1008 B", "TOL1008 A1_x", "TOL1008 B"}},
      {"bracket access and a bare env are not reads", "app/a.ts", "process.env[\"X\"]; const e = process.env.", {}},
      {"quoted marker, double quotes", "app/a.ts", "import \"server-only\";", {"TOL1007"}},
      {"quoted marker in a comment, single quotes", "app/a.ts", "// never 'server-only' here", {"TOL1007"}},
      {"an unquoted marker is not one", "app/a.ts", "// server-only", {}},
      {"the client marker is fine in the client graph", "app/a.ts", "import 'client-only'", {}},
      {"server folder inside app", "app/dashboard/server/format.ts", "", {"TOL1010"}},
      {"server folder at the project root", "server/db.ts", "", {"TOL1010"}},
      {"a file named exactly server", "app/lib/server", "", {"TOL1010"}},
      {"servers is another name", "app/servers/x.ts", "", {}},
      {"server.ts is a file name, not a folder", "app/dashboard/server.ts", "", {}},
      {"order: marker, env reads, server folder", "server/all.ts",
       "process.env.K; 'server-only'; process.env.L", {"TOL1007", "TOL1008 K", "TOL1008 L", "TOL1010"}},
      {"not UTF-8: nothing", "server/bin.ts", "'server-only' process.env.X \xff", {}},
  };
  for (const Case& c : cases) {
    // A fresh directory per case, so files from one case never affect another.
    TestDir dir;
    const fs::path module = dir.write(fs::path("project") / c.file, c.content);
    std::vector<Diagnostic> found;
    validate_client_module(dir.path() / "project", module.native(), found);
    EXPECT_THAT(summary(found), ElementsAreArray(c.expected)) << c.why;
    // The span holds the module text as passed in, not its canonical form.
    for (const Diagnostic& d : found) EXPECT_EQ(d.span->file, module) << c.why;
  }
}

TEST(ValidateClientModule, ServerFoldersCountOnlyInsideTheCanonicalRoot) {
  TestDir dir;
  const fs::path outside = dir.write("server/shared.ts");
  const fs::path inside = dir.write("project/server/db.ts");
  dir.write("project/app/page.tsx");
  // alias points at project, so both spellings reach the same canonical directory.
  fs::create_directory_symlink(dir.path() / "project", dir.path() / "alias");
  std::vector<Diagnostic> found;
  // shared.ts sits in a server folder beside the project, outside the root, so it yields nothing.
  validate_client_module(dir.path() / "project", outside.native(), found);
  EXPECT_TRUE(found.empty()) << "a server folder above the root is outside the project";

  // The root and the module are compared in canonical form, whichever way they are written.
  validate_client_module(dir.path() / "alias", inside.native(), found);
  // alias/app/../server/db.ts canonicalizes to project/server/db.ts under the root project;
  // together with the alias-root call above, this gives two TOL1010.
  validate_client_module(dir.path() / "project", (dir.path() / "alias/app/../server/db.ts").native(), found);
  EXPECT_THAT(summary(found), ElementsAreArray({"TOL1010", "TOL1010"}));

  std::vector<Diagnostic> none;
  // Both a missing file and a directory fail to be read, so the read-error check returns before
  // the server-folder test could fire.
  validate_client_module(dir.path() / "project", (dir.path() / "project/server/missing.ts").native(), none);
  validate_client_module(dir.path() / "project", (dir.path() / "project/server").native(), none);
  EXPECT_TRUE(none.empty()) << "missing modules and directories are skipped";
}

TEST(ValidateServerModule, ClientOnlyMarker) {
  struct Case {
    std::string content;
    std::vector<std::string> expected;
  };
  // Only a quoted client-only marker counts. Server-only markers and environment reads are not
  // checked in the server graph, and a file that is not UTF-8 yields nothing.
  const Case cases[] = {
      {"import \"client-only\";", {"TOL1009"}},
      {"'client-only'", {"TOL1009"}},
      {"client-only", {}},
      {"'server-only' process.env.SECRET", {}},
      {"'client-only' \xc0\xaf", {}},
  };
  for (const Case& c : cases) {
    TestDir dir;
    const fs::path module = dir.write("server/x.ts", c.content);
    std::vector<Diagnostic> found;
    validate_server_module(module.native(), found);
    EXPECT_THAT(summary(found), ElementsAreArray(c.expected)) << c.content;
  }
}

TEST(BoundaryDiagnostics, ExactTexts) {
  TestDir dir;
  const fs::path module = dir.write("server/both.ts", "'server-only' \"client-only\" process.env.TOKEN");
  std::vector<Diagnostic> found;
  // The root is the test directory itself, so server/both.ts is inside a server folder. Client
  // findings come first because validate_server_module appends to the same vector afterwards.
  validate_client_module(dir.path(), module.native(), found);
  validate_server_module(module.native(), found);
  // The four findings are TOL1007, TOL1008 for TOKEN, TOL1010, then TOL1009.
  ASSERT_EQ(found.size(), 4u);
  const std::string file = "File: " + module.native() + "\n";
  EXPECT_EQ(to_text(found[0]),
            "TOL1007: Server-only module imported into client graph\n" + file +
                "\nWhy:\n  This module is reachable from a hydrated page or client module but declares "
                "`server-only`.\n"
                "\nFix:\n  Move server-only work behind a route handler/server module and pass "
                "serializable data to the client.\n");
  EXPECT_EQ(to_text(found[1]),
            "TOL1008: Private environment variable used in client graph\n" + file +
                "\nWhy:\n  `process.env.TOKEN` is reachable from browser code. Only `TOLVEK_PUBLIC_*` env "
                "vars may be exposed to client modules.\n"
                "\nFix:\n  Move the env read into server-only code or rename it to `TOLVEK_PUBLIC_*` if it "
                "is safe to expose.\n");
  EXPECT_EQ(to_text(found[2]),
            "TOL1010: Server directory module reached by client graph\n" + file +
                "\nWhy:\n  Files under server/ are reserved for server-only code.\n"
                "\nFix:\n  Move shared browser-safe code outside server/, or import it from a server "
                "route only.\n");
  EXPECT_EQ(to_text(found[3]),
            "TOL1009: Client-only module imported into server graph\n" + file +
                "\nWhy:\n  This module is reachable from server runtime code but declares `client-only`.\n"
                "\nFix:\n  Move browser-only code into a client component or client.tsx module.\n");
  // None of the boundary factories sets an import chain, routes or a line.
  for (const Diagnostic& d : found) {
    EXPECT_TRUE(d.import_chain.empty());
    EXPECT_TRUE(d.affected_routes.empty());
    EXPECT_FALSE(d.span->line.has_value());
  }
}

}  // namespace
}  // namespace tolvek
