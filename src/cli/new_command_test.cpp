/*
 * Tests the pieces behind `tolvek new`: the npm package name taken from a folder, how the new app
 * depends on the framework package, and what create_app writes, prints and refuses. The test
 * binary runs from a checkout's build folder, so own_runtime_package finds packages/tolvek there.
 * For that reason the expected dependency is always computed with
 * runtime_dependency(own_runtime_package()) rather than written out. create_app runs with install
 * false, so npm is never started. capture_command collects the out, err and failure texts, and
 * with_root puts the temporary folder in place of "{root}".
 */
#include "cli/new_command.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/test_capture.hpp"
#include "support/files.hpp"
#include "support/test_dir.hpp"

namespace tolvek {
namespace {

namespace fs = std::filesystem;

// Each row pairs a folder with the expected name and a reason that is shown when the check fails.
// For example, "Other App" is lower-cased and its space becomes "-", giving "other-app". "..."
// loses every character, so the fallback name applies.
TEST(AppPackageName, TheFolderNameAsNpmTakesIt) {
  struct Row {
    fs::path folder;
    std::string name;
    const char* why;
  };
  const Row rows[] = {
      {"my-app", "my-app", "a name npm takes as it is"},
      {"Other App", "other-app", "lower case, a space replaced"},
      {"/srv/apps/shop/", "shop", "a trailing separator: the last folder's name"},
      {"_private.app", "private.app", "npm refuses a leading underscore or dot"},
      {"...", "tolvek-app", "nothing left"},
  };
  for (const Row& row : rows) EXPECT_EQ(app_package_name(row.folder), row.name) << row.why;
}

// The first two checks touch no filesystem. A given folder is used verbatim after "file:", and no
// folder gives "^" followed by kToolVersion.
TEST(RuntimeDependency, TheCheckoutsPackageElseTheToolsOwnVersionFromTheRegistry) {
  EXPECT_EQ(runtime_dependency(fs::path("/src/tolvek/packages/tolvek")), "file:/src/tolvek/packages/tolvek");
  EXPECT_EQ(runtime_dependency(std::nullopt), "^" + std::string(kToolVersion));
  // Test programs run from the build folder of a checkout, beside the tolvek binary.
  const auto own = own_runtime_package();
  // This fails when the test binary does not run from a checkout's build folder.
  ASSERT_TRUE(own);
  // Going up two parents from TOLVEK_BINARY reaches the checkout root. lexically_normal is applied
  // to the expected path, so "." or ".." components in the binary's path do not break the
  // comparison.
  EXPECT_EQ(*own, (fs::path(TOLVEK_BINARY).parent_path().parent_path() / "packages/tolvek").lexically_normal());
}

TEST(CreateApp, WritesTheTypedStarterIntoANewFolderWithoutInstalling) {
  TestDir dir;
  const fs::path folder = dir.path() / "My App";
  // "My App" does not exist yet, so create_app must create it. The capital letter and the space
  // check that the package name becomes "my-app". Passing false skips `npm install`.
  const CommandOutput output = capture_command([&] { return create_app({folder, false}); });
  EXPECT_EQ(output.failure, "");
  EXPECT_EQ(output.err, "");

  std::vector<std::string> files;
  // Only regular files are listed, as paths relative to the app folder. Folders such as app/ are
  // left out.
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) files.push_back(fs::relative(entry.path(), folder).string());
  }
  // The order of directory iteration is unspecified, so the list is sorted before it is compared.
  std::ranges::sort(files);
  EXPECT_EQ(files, (std::vector<std::string>{".gitignore", "app/layout.tsx", "app/page.tsx", "package.json",
                                             "tolvek-env.d.ts", "tsconfig.json"}));

  const auto package = nlohmann::json::parse(read_file(folder / "package.json").value());
  EXPECT_EQ(package["name"], "my-app");
  EXPECT_EQ(package["type"], "module");
  EXPECT_EQ(package["scripts"],
            nlohmann::json({{"dev", "tolvek dev"}, {"build", "tolvek build"}, {"start", "tolvek start"}}));
  // Compared through runtime_dependency rather than a literal, because the value depends on where
  // the test binary runs.
  EXPECT_EQ(package["dependencies"]["tolvek"], runtime_dependency(own_runtime_package()));
  for (const char* name : {"react", "react-dom"}) EXPECT_TRUE(package["dependencies"].contains(name)) << name;
  for (const char* name : {"typescript", "@types/react", "@types/react-dom", "@types/node"}) {
    EXPECT_TRUE(package["devDependencies"].contains(name)) << name;
  }
  const auto tsconfig = nlohmann::json::parse(read_file(folder / "tsconfig.json").value());
  EXPECT_EQ(tsconfig["compilerOptions"]["jsx"], "react-jsx");
  EXPECT_EQ(tsconfig["compilerOptions"]["moduleResolution"], "Bundler");
  EXPECT_EQ(tsconfig["compilerOptions"]["types"], nlohmann::json({"node", "react", "react-dom"}));
  EXPECT_EQ(read_file(folder / "tolvek-env.d.ts").value(), "/// <reference types=\"tolvek/env\" />\n");

  // The first line names the folder as is. The cd line wraps it in single quotes, which matters
  // here because the folder holds a space.
  EXPECT_EQ(output.out, with_root("Created the app my-app in {root}/My App (tolvek from " +
                                      runtime_dependency(own_runtime_package()) +
                                      ")\n\nNext:\n  cd '{root}/My App'\n  npm install\n"
                                      "  npm run dev      # http://localhost:3000, with hot reload\n",
                                  dir.path()));
}

// Two refusals: an existing folder that holds a file, and a regular file lying where the folder
// should go.
TEST(CreateApp, RefusesAFolderThatIsNotEmptyOrNotAFolderBeforeWritingAnything) {
  TestDir dir;
  dir.write("taken/notes.txt", "mine");
  dir.write("file", "");
  struct Row {
    const char* folder;
    const char* failure;
  };
  const Row rows[] = {
      {"taken",
       "Error: {root}/taken is not empty; choose a new or empty folder for the app, so that no file of yours "
       "is overwritten\n"},
      {"file", "Error: {root}/file exists and is not a folder; choose a new or empty folder for the app\n"},
  };
  for (const Row& row : rows) {
    const CommandOutput output = capture_command([&] { return create_app({dir.path() / row.folder, false}); });
    EXPECT_EQ(output.failure, with_root(row.failure, dir.path())) << row.folder;
    // A refusal prints nothing on standard output; only the failure text appears.
    EXPECT_EQ(output.out, "");
  }
  // Nothing is written before the refusal: no package.json appears, and the user's notes.txt keeps
  // its content.
  EXPECT_FALSE(fs::exists(dir.path() / "taken/package.json"));
  EXPECT_EQ(read_file(dir.path() / "taken/notes.txt").value(), "mine");
}

}  // namespace
}  // namespace tolvek
