/*
 * Tests the two development source endpoints and their helpers by calling them directly with
 * hand-built requests in temporary project directories. Most tests pass a launcher lambda that
 * only records each argv it is given and reports success, so a test can check the exact command an
 * accepted request produces and that no refused request starts anything. A table checks the editor
 * command forms, scoped environment variables check the editor lookup, and launch_detached is run
 * with real programs whose output files the tests poll for.
 */
#include "server/endpoints/dev/source_endpoints.hpp"

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "server/node/test_env.hpp"
#include "server/process/test_signals.hpp"
#include "support/test_dir.hpp"

namespace tolvek {
namespace {

namespace fs = std::filesystem;
using test_env::ScopedEnv;

// Builds a request aimed at the open-in-editor path with `query` appended, so `query` must start
// with '?'. The source-frame calls use it as well and change only the method.
HttpRequest editor_request(std::string method, std::string query, HeaderList headers) {
  HttpRequest request;
  request.method = std::move(method);
  request.target = std::string(kOpenInEditorPath) + query;
  request.headers = std::move(headers);
  return request;
}

// Host and Origin name the same host and port. This is the header pair the refusal rows expect
// proves_same_origin to accept, so rows that use it fail only on their query.
const HeaderList kSameOrigin{{"Host", "127.0.0.1:3000"}, {"Origin", "http://127.0.0.1:3000"}};

// Both endpoints share their refusals, and every refusal comes before anything runs: the
// launcher records what it was asked to start.
TEST(SourceEndpoints, RefuseEverythingButASameOriginRequestForAProjectFile) {
  // A second directory gives a place outside the project root for the traversal, absolute-path and
  // link rows to point at.
  TestDir dir;
  TestDir elsewhere;
  dir.write("app/page.tsx", "export default function Page() {}\n");
  elsewhere.write("secret.txt", "s");
  // The link sits under app/ but its target is outside. project_file follows links, so the row
  // that names it expects 404.
  fs::create_symlink(elsewhere.path() / "secret.txt", dir.path() / "app/secret-link.txt");
  const std::string outside = (elsewhere.path() / "secret.txt").string();
  // A query that passes every field check. The header rows reuse it so that their 403 can only
  // come from the origin check.
  const std::string page = "?file=app/page.tsx&line=1&column=1";
  struct Row {
    std::string_view why;
    std::string query;
    HeaderList headers;
    unsigned status;
    std::string body;
  };
  // Each row breaks one rule and keeps the rest valid, so its status shows which check fired. The
  // parent-reference row climbs from app/ to the parent of the project directory and then into
  // elsewhere's folder by name, which reaches the secret when both test directories share a
  // parent.
  const Row rows[] = {
      {"another site's page", page, {{"Host", "127.0.0.1:3000"}, {"Origin", "https://evil.example"}}, 403,
       "Cross-origin source request blocked"},
      {"a request that proves nothing (no Origin, no Sec-Fetch-Site)", page, {{"Host", "127.0.0.1:3000"}}, 403,
       "Cross-origin source request blocked"},
      {"a cross-site request without Origin", page, {{"Host", "127.0.0.1:3000"}, {"Sec-Fetch-Site", "cross-site"}}, 403,
       "Cross-origin source request blocked"},
      {"no file", "?line=1&column=1", kSameOrigin, 400, "Failed to deserialize query string: missing field `file`"},
      {"a line that is not a number", "?file=app/page.tsx&line=x&column=1", kSameOrigin, 400,
       "The line and column must be positive numbers"},
      {"column 0", "?file=app/page.tsx&line=1&column=0", kSameOrigin, 400, "The line and column must be positive numbers"},
      {"a parent reference out of the project",
       "?file=app/../../" + elsewhere.path().filename().string() + "/secret.txt&line=1&column=1", kSameOrigin, 404,
       "File not found in the project"},
      {"an absolute path outside", "?file=" + outside + "&line=1&column=1", kSameOrigin, 404,
       "File not found in the project"},
      {"a link inside that points outside", "?file=app/secret-link.txt&line=1&column=1", kSameOrigin, 404,
       "File not found in the project"},
      {"a directory", "?file=app&line=1&column=1", kSameOrigin, 404, "File not found in the project"},
  };
  std::vector<std::vector<std::string>> started;
  // The closing check that `started` is empty relies on this record. It shows that no refusal, 405
  // or 409 reached the launcher.
  const auto launcher = [&](const auto& argv) {
    started.push_back(argv);
    return std::expected<void, std::string>();
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    // A non-empty editor means a request that got past every check would start something, and that
    // would show up in `started`.
    const auto opened = open_in_editor(dir.path(), editor_request("POST", row.query, row.headers), {"subl"}, launcher);
    EXPECT_EQ(opened.status, row.status);
    EXPECT_EQ(opened.body, row.body);
    // The same row sent as GET to the other endpoint must give the identical status and body, so
    // both endpoints apply each refusal alike.
    const auto framed = source_frame_answer(dir.path(), editor_request("GET", row.query, row.headers));
    EXPECT_EQ(framed.status, row.status);
    EXPECT_EQ(framed.body, row.body);
  }
  // Each endpoint takes its own method only (a link or an image elsewhere sends a GET), and the
  // editor endpoint needs an editor.
  const auto get = open_in_editor(dir.path(), editor_request("GET", page, kSameOrigin), {"subl"}, launcher);
  EXPECT_EQ(get.status, 405u);
  // The Allow header names the one method the editor endpoint takes.
  EXPECT_EQ(get.header("allow"), "POST");
  const auto post = source_frame_answer(dir.path(), editor_request("POST", page, kSameOrigin));
  EXPECT_EQ(post.status, 405u);
  EXPECT_EQ(post.header("allow"), "GET,HEAD");
  // An empty editor with a request that passes every other check gives 409, the last refusal
  // before launch.
  const auto no_editor = open_in_editor(dir.path(), editor_request("POST", page, kSameOrigin), {}, launcher);
  EXPECT_EQ(no_editor.status, 409u);
  EXPECT_EQ(no_editor.body, "No editor configured: set TOLVEK_EDITOR or EDITOR");
  EXPECT_TRUE(started.empty());
}

TEST(SourceFrameAnswer, GivesTheFrameOfAPlaceAsJson) {
  TestDir dir;
  dir.write("app/page.tsx", "one\ntwo\n");
  const auto answer = source_frame_answer(
      dir.path(), editor_request("GET", "?file=app/page.tsx&line=2&column=2", {{"Sec-Fetch-Site", "same-origin"}}));
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(answer.header("cache-control"), "no-store");
  EXPECT_EQ(answer.body, R"({"file":"app/page.tsx","line":2,"column":2,"frame":"  1 | one\n> 2 | two\n    |  ^\n"})");
  const auto past_end = source_frame_answer(
      dir.path(), editor_request("GET", "?file=app/page.tsx&line=9&column=1", {{"Sec-Fetch-Site", "same-origin"}}));
  EXPECT_EQ(past_end.status, 404u);
  EXPECT_EQ(past_end.body, "No such line in the file");
}

TEST(OpenInEditor, StartsTheConfiguredEditorOnTheResolvedFile) {
  TestDir dir;
  dir.write("app/page.tsx", "x\n");
  // The expected argument uses the canonical root because the endpoint hands the editor the
  // resolved path, not the name given in the query.
  const std::string page = (fs::canonical(dir.path()) / "app/page.tsx").string();
  std::vector<std::vector<std::string>> started;
  const auto launcher = [&](const auto& argv) {
    started.push_back(argv);
    return std::expected<void, std::string>();
  };
  // A same-origin fetch without Origin (Sec-Fetch-Site says so) passes too.
  const auto response = open_in_editor(
      dir.path(), editor_request("POST", "?file=app%2Fpage.tsx&line=3&column=9", {{"Sec-Fetch-Site", "same-origin"}}),
      {"code", "--reuse-window"}, launcher);
  EXPECT_EQ(response.status, 204u);
  ASSERT_EQ(started.size(), 1u);
  // "code" is recognized, so "-g" and "file:line:column" come after the configured
  // "--reuse-window", which keeps its place.
  EXPECT_EQ(started[0], (std::vector<std::string>{"code", "--reuse-window", "-g", page + ":3:9"}));

  // The launcher reports a start failure. The 500 body names the editor's first word and carries
  // the launcher's reason unchanged.
  const auto failed = open_in_editor(dir.path(), editor_request("POST", "?file=app/page.tsx&line=1&column=1", kSameOrigin),
                                     {"nowhere-editor"}, [](const auto&) {
                                       return std::expected<void, std::string>(std::unexpected("No such file or directory"));
                                     });
  EXPECT_EQ(failed.status, 500u);
  EXPECT_EQ(failed.body, "Failed to start the editor nowhere-editor: No such file or directory");
}

TEST(EditorCommand, GivesEachKnownEditorThePositionInItsOwnForm) {
  const std::string file = "/p/app/page.tsx";
  struct Row {
    std::vector<std::string> editor, expected;
  };
  const Row rows[] = {
      {{"/usr/bin/code"}, {"/usr/bin/code", "-g", file + ":3:9"}},
      {{"subl", "-n"}, {"subl", "-n", file + ":3:9"}},
      {{"nvim"}, {"nvim", "+3", file}},
      {{"emacsclient", "-n"}, {"emacsclient", "-n", "+3", file}},
      {{"gedit"}, {"gedit", file}},  // unknown editors get the file alone
  };
  // "/usr/bin/code" shows that a full path is recognized too. The "+line" form drops the column,
  // so "nvim +3 file" loses column 9. An unrecognized "gedit" gets the file alone.
  for (const Row& row : rows) EXPECT_EQ(editor_command(row.editor, file, 3, 9), row.expected);
}

TEST(ConfiguredEditor, PrefersTolvekEditorAndSplitsWithoutAShell) {
  {
    // Leading, trailing and repeated spaces yield no empty words, and TOLVEK_EDITOR is used even
    // though EDITOR is also set.
    ScopedEnv ours("TOLVEK_EDITOR", "  code   --wait ");
    ScopedEnv theirs("EDITOR", "vim");
    EXPECT_EQ(configured_editor(), (std::vector<std::string>{"code", "--wait"}));
  }
  {
    // A TOLVEK_EDITOR of blanks alone has no word, so the lookup falls through to EDITOR.
    ScopedEnv ours("TOLVEK_EDITOR", " ");
    ScopedEnv theirs("EDITOR", "vim;echo $HOME");
    // No shell: the semicolon and the dollar sign are part of words handed to the program.
    EXPECT_EQ(configured_editor(), (std::vector<std::string>{"vim;echo", "$HOME"}));
  }
  // A null value unsets the variable for the scope, leaving neither one set.
  ScopedEnv ours("TOLVEK_EDITOR", nullptr);
  ScopedEnv theirs("EDITOR", nullptr);
  EXPECT_TRUE(configured_editor().empty());
}

TEST(LaunchDetached, StartsTheProgramThroughThePathOrSaysWhyNot) {
  TestDir dir;
  const fs::path marker = dir.path() / "started";
  // "touch" is found through the search path. The call returns once the program is started, not
  // when it ends.
  ASSERT_TRUE(launch_detached({"touch", marker.string()}));
  // This polls for up to 200 × 10 ms, two seconds, because the detached program may not have run
  // yet.
  for (int i = 0; i < 200 && !fs::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(fs::exists(marker));
  // A program that cannot be found is reported by the call itself, with the system's error text,
  // not by the detached child.
  const auto missing = launch_detached({"tolvek-no-such-editor"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
}

// Regression: the editor was started with the signals the server ignores still ignored. It
// starts with none ignored or blocked, in the server's process group, as a program started from
// the terminal would be.
TEST(LaunchDetached, EditorDoesNotInheritTheServersIgnoredSignals) {
  TestDir dir;
  const fs::path probe = dir.path() / "probe";
  {
    // The launch happens while the server-like signal settings are in force. The scope ends only
    // after launch_detached returns, so the child starts under them.
    test_signals::ServerLikeSignals server_like;
    // For "sh -c", the probe path becomes $0. The script writes to "$0.part" and renames it, so
    // the polling loop never reads a half-written probe.
    ASSERT_TRUE(launch_detached(
        {"sh", "-c", std::string("{ ") + test_signals::kProbeScript + "; } > \"$0.part\"; mv \"$0.part\" \"$0\"",
         probe.string()}));
  }
  for (int i = 0; i < 200 && !fs::exists(probe); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::ifstream file(probe);
  const std::string seen((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // This is compared with the test helper's expected probe output.
  EXPECT_EQ(seen, test_signals::clean_probe(false));
}

}  // namespace
}  // namespace tolvek
