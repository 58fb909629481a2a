/*
 * Table-driven tests for the doctor command. tool_version runs shell scripts from a search path
 * that holds nothing else, and major_version and package_report check parsed text. package_manager
 * and find_upwards build trees in temporary directories, and a final table captures the whole
 * doctor output per project. Each row carries a name or reason that is streamed into its failure
 * message, and expected output writes the temporary project path as {root}.
 */
#include "cli/doctor_command.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/test_capture.hpp"
#include "support/test_dir.hpp"

namespace tolvek {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A search path holding only small shell scripts standing in for the runtimes, so the report
// does not depend on what the machine has installed. Restores the real one afterwards.
class FakeRuntimes {
 public:
  // PATH is saved before anything changes it; an unset PATH is saved as empty.
  FakeRuntimes() : saved_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    // Leading spaces in the answer check that both ends are trimmed.
    script("node", "echo '  v20.0.0-fake'");
    script("bun", "echo 1.1.0; exit 1");  // a version printed by a failing run does not count
    // no deno at all
    script("twolines", "echo a; echo b");
    // Writes only to standard error, so the expected answer is empty rather than missing.
    script("quiet", "echo v1 >&2");
    // Prints a byte that is not valid UTF-8, so the row expects it replaced.
    script("latin1", "printf 'v\\377'");
    script("hangs", "/bin/sleep 30");  // the search path holds only these scripts
    // From here on, any program run by name resolves only to these scripts, which is why deno
    // reads as missing.
    setenv("PATH", dir_.path().c_str(), 1);
  }
  ~FakeRuntimes() { setenv("PATH", saved_.c_str(), 1); }
  // Not copyable, so PATH is restored exactly once.
  FakeRuntimes(const FakeRuntimes&) = delete;
  FakeRuntimes& operator=(const FakeRuntimes&) = delete;

 private:
  void script(const char* name, const std::string& body) {
    // Each script gets a shell line and is made executable, because a file without execute
    // permission is not run from the search path.
    const fs::path file = dir_.write(name, "#!/bin/sh\n" + body + "\n");
    ::chmod(file.c_str(), 0755);
  }
  TestDir dir_;
  std::string saved_;
};

TEST(ToolVersion, AsksTheProgramOnTheSearchPath) {
  FakeRuntimes runtimes;
  struct Row { const char* program; std::string version; const char* why; };
  const Row rows[] = {
      {"node", "v20.0.0-fake", "white space trimmed at both ends"},
      {"twolines", "a\nb", "several lines are kept"},
      {"bun", "missing", "an unsuccessful exit, even after printing a version"},
      {"deno", "missing", "not on the search path"},
      {"quiet", "", "standard error is discarded"},
      {"latin1", "v\xEF\xBF\xBD", "invalid UTF-8 replaced"},
      {"hangs", "missing", "killed at the deadline"},
  };
  for (const Row& row : rows) {
    const auto start = std::chrono::steady_clock::now();
    // The deadline is cut to 300 ms so the hanging script ends quickly.
    EXPECT_EQ(tool_version(row.program, std::chrono::milliseconds(300)), row.version) << row.why;
    // The five-second bound shows the 30-second sleep was killed at the deadline, not waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << row.why;
  }
}

TEST(MajorVersion, FirstRunOfAsciiDigits) {
  struct Row { std::string_view text; std::optional<std::uint64_t> major; };
  // 18446744073709551615 is the largest 64-bit value and still parses; one more overflows and
  // gives nothing, not a wrapped or shorter number.
  const Row rows[] = {
      {"^18.2.0", 18},
      {"~19.0.0-rc.1", 19},
      {">=17 <19", 17},
      {"version 18", 18},
      {"latest", std::nullopt},
      {"workspace:*", std::nullopt},
      {"18446744073709551615", 18446744073709551615u},
      {"18446744073709551616.0.0", std::nullopt},  // does not fit: not a smaller number
      {"\xD9\xA3", std::nullopt},                  // a non-ASCII digit is not a digit here
  };
  for (const Row& row : rows) EXPECT_EQ(major_version(row.text), row.major) << row.text;
}

TEST(PackageReport, ReactCompatibilityAndDuplicates) {
  struct Row { const char* package; std::vector<std::string> lines; };
  // In the last row typescript appears in all three sections, so the second is compared with the
  // first and the third with the second, giving two entries. zod is equal in both of its sections,
  // and "a" appears only once.
  const Row rows[] = {
      {R"({"dependencies": {"react": "^18.2.0", "react-dom": "18.3.1"}})",
       {"react: ^18.2.0", "react-dom: 18.3.1", "react compatibility: ok (major 18)", "dependency duplicates: ok"}},
      {R"({"dependencies": {"react": "19.0.0", "react-dom": "^18.0.0"}})",
       {"react: 19.0.0", "react-dom: ^18.0.0", "react compatibility: mismatch react 19 vs react-dom 18",
        "dependency duplicates: ok"}},
      {R"({"dependencies": {"react": "latest", "react-dom": "^19"}})",
       {"react: latest", "react-dom: ^19", "react compatibility: unknown version format", "dependency duplicates: ok"}},
      // Found in a later section; a non-string entry is passed over for the next section's,
      // and counts as "unknown" among the duplicates.
      {R"({"dependencies": {"react": {"version": "19"}}, "devDependencies": {"react": "^19.1.0"},
          "peerDependencies": {"react-dom": ">=19"}})",
       {"react: ^19.1.0", "react-dom: >=19", "react compatibility: ok (major 19)",
        "dependency duplicates: react (unknown, ^19.1.0)"}},
      {R"({"dependencies": {"react-dom": "19.0.0"}})",
       {"react: missing", "react-dom: 19.0.0", "react compatibility: missing react", "dependency duplicates: ok"}},
      {R"({"devDependencies": {"react": "19.0.0"}, "dependencies": []})",
       {"react: 19.0.0", "react-dom: missing", "react compatibility: missing react-dom", "dependency duplicates: ok"}},
      {R"(["not", "an", "object"])",
       {"react: missing", "react-dom: missing", "react compatibility: missing react", "dependency duplicates: ok"}},
      // Each section is compared with the one before it for that name; equal texts are no
      // duplicate; the list is sorted by bytes (capitals first) whatever the section order.
      {R"({"dependencies": {"typescript": "^5.4.0", "zod": "3", "a": "1"},
          "devDependencies": {"typescript": "^5.5.0", "zod": "3", "B": "2"},
          "peerDependencies": {"typescript": "^5.4.0", "B": "3"}})",
       {"react: missing", "react-dom: missing", "react compatibility: missing react",
        "dependency duplicates: B (2, 3), typescript (^5.4.0, ^5.5.0), typescript (^5.5.0, ^5.4.0)"}},
  };
  // Every package text is valid JSON; the array row shows a non-object top level.
  for (const Row& row : rows) EXPECT_EQ(package_report(json::parse(row.package)), row.lines) << row.package;
}

TEST(PackageManager, FirstLockFileInTableOrderWinsOverNearness) {
  struct Row { std::vector<std::string> files; std::string manager; const char* why; };
  const Row rows[] = {
      {{}, "unknown", "no lock file anywhere"},
      {{"site/bun.lock"}, "unknown", "the text lock file of newer bun is not in the table"},
      {{"site/bun.lockb/x"}, "bun", "anything that exists counts, a directory too"},
      {{"site/yarn.lock", "site/bun.lockb"}, "yarn", "table order within one directory"},
      {{"site/package-lock.json", "pnpm-lock.yaml"}, "pnpm", "pnpm two levels up outranks npm in the root"},
      {{"site/yarn.lock", "package-lock.json"}, "npm", "npm above outranks yarn in the root"},
  };
  // Each row gets a fresh directory, so the lock files of one row never reach the next.
  for (const Row& row : rows) {
    TestDir dir;
    const fs::path top = dir.path() / "top";
    // Paths are written under top/, which stands for the project's parent chain;
    // "site/bun.lockb/x" makes bun.lockb a directory.
    for (const std::string& file : row.files) dir.write("top/" + file);
    // The starting directory is created so it can be made canonical; it holds no lock file itself.
    fs::create_directories(top / "site" / "app");
    // Searching starts two levels below top, so a lock file in top is two levels up.
    EXPECT_EQ(package_manager(top / "site" / "app"), row.manager) << row.why;
  }
}

TEST(FindUpwards, ClimbsFromTheRealDirectoryNotTheLink) {
  TestDir dir;
  dir.write("real/yarn.lock");
  fs::create_directories(dir.path() / "real/site");
  dir.write("links/package-lock.json");
  // links/site is a symbolic link to real/site, while links itself holds package-lock.json.
  fs::create_directory_symlink(dir.path() / "real/site", dir.path() / "links/site");
  // The canonical start is real/site, so the climb passes through real and finds yarn.lock, never
  // looking in links.
  EXPECT_EQ(package_manager(dir.path() / "links/site"), "yarn");
  EXPECT_EQ(find_upwards(dir.path() / "links/site", "package-lock.json"), std::nullopt);
  // The result is built on the canonical start, so the expected path is canonical too, in case the
  // temporary directory itself lies behind a link.
  EXPECT_EQ(find_upwards(dir.path() / "links/site", "yarn.lock"), fs::canonical(dir.path()) / "real/yarn.lock");
}

// The whole report of small projects, with the runtimes faked and the project's path written as
// {root}. The lines printed before a failure stay; nothing follows the failure.
TEST(Doctor, ReportsAndFailures) {
  // With faked runtimes the version lines are fixed: node's trimmed text, bun missing after its
  // failing exit, and deno missing.
  FakeRuntimes runtimes;
  struct Row {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    std::string out;
    std::string failure;
  };
  // The opening lines of rows that have an app directory and package.json but no tsconfig.json or
  // lock file.
  const std::string head =
      "Tolvek doctor\nroot: {root}\napp directory: ok\npackage.json: ok\ntsconfig.json: missing\n"
      "package manager: unknown\nnode: v20.0.0-fake\nbun: missing\ndeno: missing\n";
  const std::string react =
      "react: ^19.0.0\nreact-dom: ^19.0.0\nreact compatibility: ok (major 19)\ndependency duplicates: ok\n";
  const std::string package = R"({"dependencies": {"react": "^19.0.0", "react-dom": "^19.0.0"}})";
  // In the first row, yarn.lock gives "yarn" and .env.example gives "env schema: ok". Making
  // package.json a directory (package.json/x) lets it exist, so "package.json: ok" is printed, yet
  // reading it fails.
  const Row rows[] = {
      {"complete project; a diagnostic is only counted",
       {{"app/page.tsx", "export default function Home() {}\n"},
        {"app/about/page.tsx", "export function About() {}\n"},
        {"app/api/users/route.ts", "export function GET() {}\n"},
        {"app/api/users/server.ts", ""},
        {"package.json", package}, {"tsconfig.json", "{}"}, {"yarn.lock", ""}, {".env.example", ""}},
       "Tolvek doctor\nroot: {root}\napp directory: ok\npackage.json: ok\ntsconfig.json: ok\n"
       "package manager: yarn\nnode: v20.0.0-fake\nbun: missing\ndeno: missing\n" + react +
           "routes: 3\npage routes: 2\napi routes: 1\nclient modules: 2\nserver modules: 2\ndiagnostics: 1\n"
           "env schema: ok\nnative binary: ok\n",
       ""},
      {"without package.json the dependency lines are left out",
       {{"app/page.tsx", "export default function Home() {}\n"}},
       "Tolvek doctor\nroot: {root}\napp directory: ok\npackage.json: missing\ntsconfig.json: missing\n"
       "package manager: unknown\nnode: v20.0.0-fake\nbun: missing\ndeno: missing\n"
       "routes: 1\npage routes: 1\napi routes: 0\nclient modules: 1\nserver modules: 0\ndiagnostics: 0\n"
       "env schema: missing\nnative binary: ok\n",
       ""},
      {"no app directory fails at discovery, after the dependency lines",
       {{"package.json", package}},
       "Tolvek doctor\nroot: {root}\napp directory: missing\npackage.json: ok\ntsconfig.json: missing\n"
       "package manager: unknown\nnode: v20.0.0-fake\nbun: missing\ndeno: missing\n" + react,
       "Error: TOL1001: App directory was not found\nFile: {root}/app\n\nWhy:\n  Tolvek expects an app directory "
       "with page.tsx or route.ts files.\n\nFix:\n  Create app/page.tsx or set appDir in tolvek.config.ts.\n\n"},
      {"package.json that is not JSON",
       {{"app/page.tsx", "export default function Home() {}\n"}, {"package.json", "{\"dependencies\": "}},
       head,
       "Error: failed to parse {root}/package.json\n\nCaused by:\n    [json.exception.parse_error.101] parse error "
       "at line 1, column 18: syntax error while parsing value - unexpected end of input; expected '[', '{', or "
       "a literal\n"},
      {"package.json that cannot be read",
       {{"app/page.tsx", "export default function Home() {}\n"}, {"package.json/x", ""}},
       head,
       "Error: failed to read {root}/package.json\n\nCaused by:\n    Is a directory (os error 21)\n"},
      {"package.json that is not UTF-8",
       {{"app/page.tsx", "export default function Home() {}\n"}, {"package.json", "{\"name\": \"\xff\"}"}},
       head, "Error: failed to read {root}/package.json\n\nCaused by:\n    stream did not contain valid UTF-8\n"},
      {"a page that cannot be read fails validation",
       {{"app/page.tsx", "export default \xff"}},
       "Tolvek doctor\nroot: {root}\napp directory: ok\npackage.json: missing\ntsconfig.json: missing\n"
       "package manager: unknown\nnode: v20.0.0-fake\nbun: missing\ndeno: missing\n",
       "Error: stream did not contain valid UTF-8\n\nCaused by:\n    stream did not contain valid UTF-8\n"},
  };
  for (const Row& row : rows) {
    TestDir dir;
    for (const auto& [path, content] : row.files) dir.write(path, content);
    const CommandOutput output = capture_command([&] { return doctor(ProjectArgs{dir.path()}); });
    // with_root replaces {root} with the temporary path in both expected texts; the middle field
    // must stay empty.
    EXPECT_EQ(output, (CommandOutput{with_root(row.out, dir.path()), "", with_root(row.failure, dir.path())})) << row.name;
  }
}

}  // namespace
}  // namespace tolvek
