#include "server/endpoints/dev/dev_validation.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <initializer_list>

#include "graph/routes.hpp"
#include "support/test_dir.hpp"

namespace tolvek {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The TOL1008 text for `name` read in the module at `module`.
std::string private_env_text(const fs::path& module, std::string_view name) {
  return "TOL1008: Private environment variable used in client graph\nFile: " + module.string() +
         "\n\nWhy:\n  `process.env." + std::string(name) +
         "` is reachable from browser code. Only `TOLVEK_PUBLIC_*` env vars may be exposed to client modules.\n\n"
         "Fix:\n  Move the env read into server-only code or rename it to `TOLVEK_PUBLIC_*` if it is safe to expose.\n";
}

class DevValidationTest : public ::testing::Test {
 protected:
  // Gives the paths (relative to the project) a modification time an hour ago, long enough for
  // findings made from them to be kept.
  void age(std::initializer_list<const char*> paths) {
    for (const char* path : paths) fs::last_write_time(dir_.path() / path, fs::file_time_type::clock::now() - 1h);
  }

  RouteEntry page_route() {
    auto manifest = discover_routes(dir_.path() / "app");
    EXPECT_TRUE(manifest.has_value());
    return manifest->routes.at(0);
  }

  // The text `check` fails with, or "ok".
  std::string outcome(const RouteEntry& route) {
    auto checked = validation_.check(dir_.path(), route);
    return checked ? "ok" : checked.error().text();
  }

  TestDir dir_;
  DevValidation validation_;
};

TEST_F(DevValidationTest, KeepsFindingsUntilAFileTheyCameFromOrItsFolderChanges) {
  dir_.write("app/page.tsx",
             "import { Widget } from \"../components/Widget\";\nimport \"./later\";\n"
             "export default function Page() { return <Widget />; }\n");
  dir_.write("components/Widget.tsx", "export function Widget() { return <b>hi</b>; }\n");
  age({"app/page.tsx", "app", "components/Widget.tsx", "components"});
  const RouteEntry route = page_route();
  const fs::path widget = fs::canonical(dir_.path() / "components/Widget.tsx");
  EXPECT_EQ(outcome(route), "ok");
  EXPECT_EQ(validation_.size(), 1u);

  // An edit of an imported module is seen by the next check.
  dir_.write("components/Widget.tsx", "export function Widget() { return <b>{process.env.SECRET_X}</b>; }\n");
  EXPECT_EQ(outcome(route), private_env_text(widget, "SECRET_X"));

  // Several findings travel as one message holding each of them.
  dir_.write("components/Widget.tsx",
             "export const Widget = () => <b>{process.env.SECRET_X}{process.env.SECRET_Y}</b>;\n");
  age({"components/Widget.tsx"});
  const auto both = validation_.check(dir_.path(), route);
  ASSERT_FALSE(both);
  ASSERT_NE(both.error().message_alternative(), nullptr);
  EXPECT_EQ(both.error().text(),
            private_env_text(widget, "SECRET_X") + "\n" + private_env_text(widget, "SECRET_Y") + "\n");

  dir_.write("components/Widget.tsx", "export function Widget() { return <b>hi</b>; }\n");
  age({"components/Widget.tsx"});
  EXPECT_EQ(outcome(route), "ok");

  // A file created where an import now resolves changes no module that was read, only the
  // folder it lands in.
  dir_.write("app/later.ts", "export const later = process.env.SECRET_Z;\n");
  age({"app/later.ts"});
  EXPECT_EQ(outcome(route), private_env_text(fs::canonical(dir_.path() / "app/later.ts"), "SECRET_Z"));
}

TEST_F(DevValidationTest, FindingsFromFilesWrittenJustNowAreUsedButNotKept) {
  dir_.write("app/page.tsx", "export default function Page() { return <p>{process.env.TOKEN}</p>; }\n");
  const RouteEntry route = page_route();
  // The file's time may equal that of a second write within the file system's resolution.
  EXPECT_EQ(outcome(route), private_env_text(route.file, "TOKEN"));
  EXPECT_EQ(validation_.size(), 0u);
  age({"app/page.tsx", "app"});
  EXPECT_EQ(outcome(route), private_env_text(route.file, "TOKEN"));
  EXPECT_EQ(validation_.size(), 1u);
}

}  // namespace
}  // namespace tolvek
