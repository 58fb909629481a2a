/*
 * Pins both renderings of Diagnostic. A table of cases fixes the to_text output byte for byte for
 * each mix of present blocks, including that line, column and import chain stay hidden, that later
 * builders replace earlier ones and that a non-UTF-8 path still prints. The JSON tests fix key
 * order and explicit nulls, and check that a non-UTF-8 path in the span or the import chain makes
 * to_json fail.
 */
#include "diagnostics/diagnostic.hpp"

#include <gtest/gtest.h>

namespace tolvek {
namespace {

// A record with every text block set, shared by the text and JSON tests.
Diagnostic missing_default_export() {
  return Diagnostic::new_("TOL1004", "Page is missing a default export")
      .explain("Every page.tsx file must export a default component.")
      .at_file("app/about/page.tsx")
      .suggest("Add `export default function Page() { return <main /> }`.");
}

TEST(DiagnosticText, PrintsOnlyTheBlocksThatArePresent) {
  struct Case {
    const char* why;
    Diagnostic diagnostic;
    std::string expected;
  };
  // No builder sets line or column, so they are written straight into the span, which at_file must
  // have created first.
  Diagnostic with_position = Diagnostic::new_("TOL1001", "App directory was not found").at_file("app");
  with_position.span->line = 3;
  with_position.span->column = 7;
  Diagnostic with_chain = Diagnostic::new_("TOL1007", "T");
  // The import chain likewise has no builder and is assigned directly.
  with_chain.import_chain = {"a.ts", "b.ts"};
  const Case cases[] = {
      {"code and title only", Diagnostic::new_("TOL1002", "Invalid dynamic route segment"),
       "TOL1002: Invalid dynamic route segment\n"},
      {"every block", missing_default_export(),
       "TOL1004: Page is missing a default export\n"
       "File: app/about/page.tsx\n"
       "\n"
       "Why:\n"
       "  Every page.tsx file must export a default component.\n"
       "\n"
       "Fix:\n"
       "  Add `export default function Page() { return <main /> }`.\n"},
      {"empty explanation drops the Why block", Diagnostic::new_("TOL1003", "T").explain("").suggest("Do it."),
       "TOL1003: T\n\nFix:\n  Do it.\n"},
      {"line and column are never shown", with_position,
       "TOL1001: App directory was not found\nFile: app\n"},
      {"import chain is never shown", with_chain, "TOL1007: T\n"},
      {"affected routes one per line",
       Diagnostic::new_("TOL1003", "Duplicate route paths").with_routes({"/a", "/b", "/c"}),
       "TOL1003: Duplicate route paths\n\nAffected routes:\n  /a\n  /b\n  /c\n"},
      {"later builders replace earlier ones",
       Diagnostic::new_("TOL1001", "T").at_file("one").at_file("two").suggest("A.").suggest("B."),
       "TOL1001: T\nFile: two\n\nFix:\n  B.\n"},
      {"invalid UTF-8 in a path is replaced", Diagnostic::new_("TOL1001", "T").at_file("a\xFFz"),
       "TOL1001: T\nFile: a\xEF\xBF\xBDz\n"},
  };
  // The why text labels whichever case fails.
  for (const Case& c : cases) EXPECT_EQ(to_text(c.diagnostic), c.expected) << c.why;
}

TEST(DiagnosticJson, WritesEveryKeyInOrderWithNulls) {
  auto bare = to_json(Diagnostic::new_("TOL1002", "Invalid dynamic route segment"));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->dump(),
            R"({"code":"TOL1002","title":"Invalid dynamic route segment","explanation":"","span":null,)"
            R"("import_chain":[],"suggested_fix":null,"affected_routes":[]})");

  Diagnostic full = missing_default_export().with_routes({"/about"});
  full.span->line = 4;
  full.import_chain = {"app/about/page.tsx", "lib/x.ts"};
  auto json = to_json(full);
  ASSERT_TRUE(json);
  EXPECT_EQ(json->dump(),
            R"({"code":"TOL1004","title":"Page is missing a default export",)"
            R"("explanation":"Every page.tsx file must export a default component.",)"
            R"("span":{"file":"app/about/page.tsx","line":4,"column":null},)"
            R"("import_chain":["app/about/page.tsx","lib/x.ts"],)"
            R"("suggested_fix":"Add `export default function Page() { return <main /> }`.",)"
            R"("affected_routes":["/about"]})");
}

TEST(DiagnosticJson, RefusesPathsThatAreNotUtf8) {
  auto in_span = to_json(Diagnostic::new_("TOL1001", "T").at_file("app\xFF"));
  ASSERT_FALSE(in_span);
  // A bad span path is checked for its exact error message.
  EXPECT_EQ(in_span.error().message, "path contains invalid UTF-8 characters");
  Diagnostic chained = Diagnostic::new_("TOL1007", "T");
  chained.import_chain = {"ok.ts", "bad\xC3"};
  // A bad path later in the chain fails the whole conversion even after a valid entry; only the
  // failure itself is asserted here.
  EXPECT_FALSE(to_json(chained));
}

}  // namespace
}  // namespace tolvek
