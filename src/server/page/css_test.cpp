#include "server/page/css.hpp"

#include <algorithm>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/node/test_env.hpp"

namespace tolvek {
namespace {

namespace fs = std::filesystem;
using test_env::run_blocking;
using test_env::ScopedCwd;

// Writes an executable stand-in for the Tailwind CLI.
fs::path write_compiler(const TestDir& dir, const fs::path& relative, std::string_view shell_body) {
  const fs::path file = dir.write(relative, "#!/bin/sh\n" + std::string(shell_body));
  fs::permissions(file, fs::perms::owner_all);
  return file;
}

constexpr std::string_view kTailwindFix =
    "\n\nFix:\n  Check Tailwind directives, content sources, and installed Tailwind package versions.\n";

TEST(CollectCss, TakesEveryCssFileOfTheAppInWalkOrderAndNothingElse) {
  TestDir dir;
  ScopedCwd cwd(dir.path());
  dir.write("app/globals.css", "body{}");
  dir.write("app/blog/post.css", "p{}");
  dir.write("app/blog/deeper/deep.css", "i{}");
  dir.write("app/Upper.CSS", "NOT-CSS{}");      // the extension compares case-sensitively
  dir.write("app/map.css.map", "NOT-CSS{}");
  dir.write("app/.css", "NOT-CSS{}");           // a hidden file without extension
  dir.write("public/site.css", "NOT-APP{}");    // public files are never part of the page's style
  dir.write("app/blog/box.module.css", "NOT-GLOBAL{}");  // a CSS Module belongs to the pages importing it
  fs::create_symlink(dir.path() / "public/site.css", dir.path() / "app/linked.css");  // links are not followed
  fs::create_directories(dir.path() / "app/folder.css");

  const auto css = run_blocking(collect_css(dir.path(), dir.path() / "app"));
  ASSERT_TRUE(css) << css.error().text();
  EXPECT_EQ(*css, "body{}\np{}\ni{}\n");

  // A style sheet that is not UTF-8 fails the page as an unreadable file does.
  dir.write("app/latin1.css", "a{content:'\xe9'}");
  EXPECT_EQ(run_blocking(collect_css(dir.path(), dir.path() / "app")).error().text(),
            "stream did not contain valid UTF-8");
}

// Regression: the files of a subdirectory used to come after every file of its parent, even
// those the parent lists after the subdirectory.
TEST(CollectCss, TakesASubdirectorysFilesWhereTheWalkMeetsIt) {
  TestDir dir;
  ScopedCwd cwd(dir.path());
  const std::map<std::string, std::string> expected_of_entry{
      {"a.css", "a{}\n"}, {"m", "m1{}\n"}, {"n.css", "n{}\n"}, {"s", "s1{}\n"}, {"z.css", "z{}\n"}};
  for (const auto& name : {"a.css", "n.css", "z.css"}) dir.write(fs::path("app") / name, std::string(1, name[0]) + "{}");
  dir.write("app/m/m1.css", "m1{}");
  dir.write("app/s/s1.css", "s1{}");

  // The directory listing order, as the file system gives it, decides; whatever it is, a
  // subdirectory's style sheets sit where the subdirectory is listed.
  std::string expected;
  for (const auto& entry : fs::directory_iterator(dir.path() / "app")) {
    expected += expected_of_entry.at(entry.path().filename().string());
  }
  const auto css = run_blocking(collect_css(dir.path(), dir.path() / "app"));
  ASSERT_TRUE(css) << css.error().text();
  EXPECT_EQ(*css, expected);
}

TEST(CollectCss, CompilesOnlyStyleSheetsThatImportTailwind) {
  EXPECT_TRUE(imports_tailwind("@import \"tailwindcss\";"));
  EXPECT_TRUE(imports_tailwind("a{}\n@import 'tailwindcss' layer(x);"));
  EXPECT_FALSE(imports_tailwind("@import url(\"tailwindcss\");"));
  EXPECT_FALSE(imports_tailwind("@import \"tailwindcss/preflight\";"));

  TestDir dir;
  ScopedCwd cwd(dir.path());
  // The stand-in reports where it ran and what it was given.
  write_compiler(dir, "node_modules/.bin/tailwindcss", "printf '/*%s %s %s %s*/' \"$(pwd -P)\" \"$1\" \"$2\" \"$3\"\n");
  dir.write("app/globals.css", "@import \"tailwindcss\";");
  const auto css = run_blocking(collect_css(dir.path(), dir.path() / "app"));
  ASSERT_TRUE(css) << css.error().text();
  EXPECT_EQ(*css, "/*" + fs::canonical(dir.path()).string() + " -i app/globals.css --minify*/\n");
}

TEST(TailwindUse, ReadsTheStyleSheetsAgainOnlyAfterOneChanged) {
  TestDir dir;
  dir.write("app/globals.css", "body{}");
  dir.write("app/blog/blog.css", "p{}");
  TailwindUse tailwind(dir.path() / "app");
  EXPECT_FALSE(tailwind.used());
  dir.write("app/blog/blog.css", "@import 'tailwindcss';");
  EXPECT_FALSE(tailwind.used()) << "remembered while no style sheet was reported changed";
  const std::vector<fs::path> script{dir.path() / "app/page.tsx"};
  tailwind.changed(script);
  EXPECT_FALSE(tailwind.used()) << "a script change leaves the answer alone";
  const std::vector<fs::path> sheet{dir.path() / "app/blog/BLOG.CSS"};
  tailwind.changed(sheet);
  EXPECT_TRUE(tailwind.used()) << "any style sheet, in any letter case, asks again";
  dir.write("app/blog/blog.css", "p{}");
  tailwind.changed({});
  EXPECT_FALSE(tailwind.used()) << "lost events ask again";
}

TEST(CompileTailwind, RunsInARelativeRootWithTheCompilerOfTheWorkingDirectory) {
  TestDir dir;
  ScopedCwd cwd(dir.path());
  // Only the working directory has a compiler; the root is given relative to it.
  write_compiler(dir, "node_modules/.bin/tailwindcss", "printf '%s %s' \"$(basename \"$(pwd)\")\" \"$2\"\n");
  dir.write("project/app/globals.css", "@import 'tailwindcss';");
  EXPECT_EQ(find_tailwind_cli("project"), dir.path() / "node_modules/.bin/tailwindcss");
  const auto css = run_blocking(compile_tailwind("project", "project/app/globals.css"));
  ASSERT_TRUE(css) << css.error().text();
  EXPECT_EQ(*css, "project app/globals.css");
  // A file outside the root is passed as it is.
  EXPECT_EQ(*run_blocking(compile_tailwind("project", "elsewhere/x.css")), "project elsewhere/x.css");
}

TEST(CompileTailwind, ReportsAMissingFailingOrUnusableCompiler) {
  TestDir dir;
  ScopedCwd cwd(dir.path());
  const fs::path css_file = dir.write("app/globals.css", "@import \"tailwindcss\";");

  const auto missing = run_blocking(compile_tailwind(dir.path(), css_file));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "TOL1401: Tailwind CSS CLI was not found\nFile: " + css_file.string() +
                "\n\nWhy:\n  A CSS file imports `tailwindcss`, but Tolvek could not find `@tailwindcss/cli` in "
                "node_modules.\n\nFix:\n  Install Tailwind support with `pnpm add tailwindcss && pnpm add -D "
                "@tailwindcss/cli`.\n");

  const fs::path compiler =
      write_compiler(dir, "node_modules/.bin/tailwindcss",
                     "echo 'compiled?'; printf '\\n  \\033[31mError:\\033[39m bad \\033[1;4m@apply\\033[0m\\n\\n' >&2; exit 1\n");
  const auto failed = run_blocking(compile_tailwind(dir.path(), css_file));
  ASSERT_FALSE(failed);
  // Its standard error trimmed, without the colour codes it writes for terminals.
  EXPECT_EQ(failed.error().text(), "TOL1400: Tailwind CSS compilation failed\nFile: " + css_file.string() +
                                       "\n\nWhy:\n  Error: bad @apply" + std::string(kTailwindFix));

  write_compiler(dir, "node_modules/.bin/tailwindcss", "printf 'a{content:\"\\303\\251\\377\"}'\n");
  EXPECT_EQ(run_blocking(compile_tailwind(dir.path(), css_file)).error().text(),
            "invalid utf-8 sequence of 1 bytes from index 13");
  write_compiler(dir, "node_modules/.bin/tailwindcss", "printf 'a\\342\\202'\n");
  EXPECT_EQ(run_blocking(compile_tailwind(dir.path(), css_file)).error().text(),
            "incomplete utf-8 byte sequence from index 1");

  fs::permissions(compiler, fs::perms::owner_read | fs::perms::owner_write);
  const auto unusable = run_blocking(compile_tailwind(dir.path(), css_file));
  ASSERT_FALSE(unusable);
  ASSERT_NE(unusable.error().io(), nullptr);
  EXPECT_EQ(unusable.error().text(), "Failed to run Tailwind CSS CLI");
  EXPECT_EQ(unusable.error().cause(), std::error_code(EACCES, std::system_category()));
}


// The stand-in counts its runs in a file outside the project and prints the class names it
// "scanned" from components/, so a test sees both whether it ran and whether its output is
// current.
TEST(CompileTailwindCached, RunsTheCompilerOnlyWhenSomethingItReadChanged) {
  TestDir dir, outside;
  const fs::path counter = outside.path() / "runs.txt";
  write_compiler(dir, "node_modules/.bin/tailwindcss",
                 "echo run >> '" + counter.string() + "'; printf '%s' \"$(cat components/*.tsx)\"\n");
  const fs::path css_file = dir.write("app/globals.css", "@import \"tailwindcss\";");
  dir.write("components/Badge.tsx", "text-lime-700");
  const auto runs = [&] {
    const std::string text = read_file(counter).value_or("");
    return std::count(text.begin(), text.end(), '\n');
  };
  const auto compile = [&](std::string css = "@import \"tailwindcss\";") {
    auto result = run_blocking(compile_tailwind_cached(dir.path(), css_file, std::move(css)));
    return result ? *result : "error: " + result.error().text();
  };
  EXPECT_EQ(compile(), "text-lime-700");
  EXPECT_EQ(compile(), "text-lime-700");
  EXPECT_EQ(runs(), 1) << "nothing changed: served from memory";

  dir.write("components/Badge.tsx", "text-fuchsia-800");  // a longer file: a new stamp
  EXPECT_EQ(compile(), "text-fuchsia-800");
  EXPECT_EQ(runs(), 2);

  // Regression: a rewrite of the same size with its modification time put back (`cp -p`,
  // `rsync -t`) was answered from memory.
  const fs::path badge = dir.path() / "components/Badge.tsx";
  const auto modified = fs::last_write_time(badge);
  dir.write("components/Badge.tsx", "text-fuchsia-900");
  fs::last_write_time(badge, modified);
  EXPECT_EQ(compile(), "text-fuchsia-900");

  const auto before_source = runs();
  EXPECT_EQ(compile("@import \"tailwindcss\";\n@source \"../elsewhere\";"), "text-fuchsia-900");
  EXPECT_EQ(compile("@import \"tailwindcss\";\n@source \"../elsewhere\";"), "text-fuchsia-900");
  EXPECT_EQ(runs(), before_source + 2) << "a style sheet naming other files is compiled every time";

  {
    test_env::ScopedEnv off("TOLVEK_RENDER_WORKERS", "0");
    const auto before_off = runs();
    compile();
    compile();
    EXPECT_EQ(runs(), before_off + 2) << "with the pool off every request compiles";
  }
}

}  // namespace
}  // namespace tolvek
