/*
 * Tests that `dev_error_page` with a project root adds a source section only when the error text
 * names a place that a frame can be built for inside the project, and otherwise gives the same
 * page as the one-argument form. The overlay and reload variables are set per scope, so each check
 * sees only the switches it names.
 */
#include "server/request_handling.hpp"

#include <gtest/gtest.h>

#include "server/node/test_env.hpp"
#include "support/test_dir.hpp"

namespace tolvek {
namespace {

namespace fs = std::filesystem;
using test_env::ScopedEnv;

TEST(DevErrorPage, AddsThePlaceTheErrorNamesOrFallsBackToThePlainPage) {
  // Neither switch is set here, so the source section is expected by default.
  ScopedEnv reload("TOLVEK_DEV_ERROR_RELOAD", nullptr);
  ScopedEnv overlay("TOLVEK_DEV_OVERLAY", nullptr);
  TestDir dir;
  dir.write("app/page.tsx", "export default function Page() {\n  throw new Error(\"<b>\");\n}\n");
  const std::string page = (fs::canonical(dir.path()) / "app/page.tsx").string();
  const std::string thrown = "Error: <b>\n    at Page (" + page + ":2:9)\n";

  const std::string with_source = dev_error_page(thrown, dir.path());
  const std::string section =
      "<section data-tolvek-source><h2>app/page.tsx:2:9</h2><pre data-tolvek-frame>"
      "  1 | export default function Page() {\n"
      "&gt; 2 |   throw new Error(&quot;&lt;b&gt;&quot;);\n"
      "    |         ^\n"
      "  3 | }\n"
      "</pre><form method=\"post\" action=\"/__tolvek/open-in-editor?file=app/page.tsx&amp;line=2&amp;column=9\">"
      "<button type=\"submit\">Open in editor</button></form></section>";
  std::string expected = dev_error_page(thrown);
  expected.insert(expected.find("</main>"), section);
  EXPECT_EQ(with_source, expected);

  struct Row {
    std::string_view why;
    std::string message;
  };
  // Each row must leave the page exactly as `dev_error_page(message)` gives it.
  const Row plain_rows[] = {
      {"no place named", "TOL1004: Page is missing a default export\nFile: app/page.tsx\n"},
      {"a line past the end: no frame", "at Page (" + page + ":40:1)"},
      {"a place outside the project", "at f (/etc/hostname:1:1)"},
  };
  for (const Row& row : plain_rows) {
    SCOPED_TRACE(row.why);
    EXPECT_EQ(dev_error_page(row.message, dir.path()), dev_error_page(row.message));
  }
  {
    // The overlay switch alone removes the section but keeps the reload page.
    ScopedEnv off("TOLVEK_DEV_OVERLAY", "0");
    EXPECT_EQ(dev_error_page(thrown, dir.path()), dev_error_page(thrown));
  }
  // Turning reload off wins over the root: the plain page comes back.
  ScopedEnv plain("TOLVEK_DEV_ERROR_RELOAD", "0");
  EXPECT_EQ(dev_error_page(thrown, dir.path()), error_page(thrown));
}

}  // namespace
}  // namespace tolvek
