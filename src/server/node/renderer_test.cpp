/*
 * Tests for the renderer helpers. They cover finding a runtime script (an override variable, then
 * a checkout under the working folder, then the project's node_modules), reading the .env subset,
 * and building the node command from .env and .env.local. They also cover running a renderer:
 * passing arguments and variables, capturing both streams, replacing invalid UTF-8 and reporting
 * start failures. The rest check the strict record reader and the failure and invalid-output
 * texts. Each block sets its working folder and variables through ScopedCwd and ScopedEnv for that
 * block alone.
 */
#include "server/node/renderer.hpp"

#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/node/renderer_record.hpp"
#include "server/node/test_env.hpp"
#include "support/test_dir.hpp"

namespace tolvek {
namespace {

namespace fs = std::filesystem;

using test_env::ScopedCwd;
using test_env::ScopedEnv;

// Lookup order as these checks trace it: TOLVEK_SSR_RENDERER when it names an existing file, then
// packages/tolvek/runtime under the working folder, then node_modules/tolvek/runtime under the
// project root.
TEST(FindRuntimeScript, TakesTheOverrideThenTheCheckoutThenTheProject) {
  TestDir project, checkout, elsewhere;
  const fs::path in_project = project.write("node_modules/tolvek/runtime/ssr-renderer.mjs");
  const fs::path api_in_project = project.write("node_modules/tolvek/runtime/api-renderer.mjs");
  const fs::path in_checkout = checkout.write("packages/tolvek/runtime/ssr-renderer.mjs");
  const fs::path api_in_checkout = checkout.write("packages/tolvek/runtime/api-renderer.mjs");
  const fs::path override_file = elsewhere.write("my-ssr.mjs");

  {
    ScopedCwd cwd(checkout.path());
    ScopedEnv env("TOLVEK_SSR_RENDERER", override_file.c_str());
    EXPECT_EQ(find_runtime_script(project.path(), "ssr-renderer.mjs"), override_file);
    // The override is for the SSR renderer alone.
    EXPECT_EQ(find_runtime_script(project.path(), "api-renderer.mjs"), api_in_checkout);
  }
  {
    ScopedCwd cwd(checkout.path());
    // An override naming a file that does not exist is passed over, so the checkout's copy is
    // found.
    ScopedEnv env("TOLVEK_SSR_RENDERER", (elsewhere.path() / "missing.mjs").c_str());
    EXPECT_EQ(find_runtime_script(project.path(), "ssr-renderer.mjs"), in_checkout);
  }
  {
    // With no checkout under the working folder the project's own copy wins; a script present
    // nowhere gives nullopt rather than an error.
    ScopedCwd cwd(elsewhere.path());
    ScopedEnv env("TOLVEK_SSR_RENDERER", elsewhere.path().c_str());  // a directory is not a script
    EXPECT_EQ(find_runtime_script(project.path(), "ssr-renderer.mjs"), in_project);
    EXPECT_EQ(find_runtime_script(project.path(), "api-renderer.mjs"), api_in_project);
    EXPECT_EQ(find_runtime_script(project.path(), "action-renderer.mjs"), std::nullopt);
  }
}

// The rules traced by this input: CR before LF is dropped; spaces around name and value are
// trimmed; one matching pair of quotes is stripped, an unmatched quote is kept. A line with no '='
// or an empty name is skipped, and only the first '=' splits. "export " stays part of the name,
// there are no escapes or ${} expansion, a later duplicate wins, and a final line without a
// newline still counts.
TEST(ParseEnvText, FollowsTheDotenvSubset) {
  const auto env = parse_env_text(
      "# comment\n"
      "PLAIN=value\r\n"
      "  SPACED   =   'single quoted'  \n"
      "DOUBLE=\"two words\"\n"
      "OPEN='unclosed\n"
      "MIXED='a\"\n"
      "EMPTY=\n"
      "LONE=\"\n"
      "no equals sign\n"
      " = nameless\n"
      "EQUALS=a=b\n"
      "export EXPORTED=1\n"
      "NOESCAPE=\"a\\nb ${PLAIN}\"\n"
      "PLAIN=later wins\n"
      "\n"
      "LAST=no final newline");
  const std::map<std::string, std::string> expected{
      {"PLAIN", "later wins"}, {"SPACED", "single quoted"}, {"DOUBLE", "two words"},
      {"OPEN", "'unclosed"},   {"MIXED", "'a\""},          {"EMPTY", ""},
      {"LONE", "\""},          {"EQUALS", "a=b"},          {"export EXPORTED", "1"},
      {"NOESCAPE", "a\\nb ${PLAIN}"}, {"LAST", "no final newline"}};
  EXPECT_EQ(env, expected);
}

// With neither file present the environment is empty, not an error; .env.local replaces .env name
// by name, so B takes the local value while A and C come from one file each.
TEST(NodeCommand, MergesEnvLocalOverEnv) {
  TestDir project;
  EXPECT_TRUE(node_command(project.path())->env.empty());
  project.write(".env", "A=from env\nB=from env\n");
  project.write(".env.local", "B=from local\nC=local only\n");
  const auto command = node_command(project.path());
  ASSERT_TRUE(command);
  EXPECT_EQ(command->program, "node");
  // The command carries no arguments of its own; the caller appends the script path and the rest.
  EXPECT_TRUE(command->args.empty());
  EXPECT_EQ(command->env, (std::map<std::string, std::string>{
                              {"A", "from env"}, {"B", "from local"}, {"C", "local only"}}));
}

// A directory named .env exists, so it is not treated as absent: reading it fails as an Io error
// naming the file, with EISDIR as the cause.
TEST(NodeCommand, UnreadableEnvFileFailsNamingTheFile) {
  TestDir project;
  fs::create_directories(project.path() / ".env");  // exists, but cannot be read as a file
  const auto as_directory = node_command(project.path());
  ASSERT_FALSE(as_directory);
  ASSERT_NE(as_directory.error().io(), nullptr);
  EXPECT_EQ(as_directory.error().text(), "Failed to read " + (project.path() / ".env").string());
  EXPECT_EQ(as_directory.error().cause(), std::error_code(EISDIR, std::system_category()));

  // A byte 0xFF is not UTF-8, so .env.local fails with the same wording and the invalid-UTF-8
  // cause.
  fs::remove(project.path() / ".env");
  project.write(".env.local", "A=\xff\n");
  const auto not_text = node_command(project.path());
  ASSERT_FALSE(not_text);
  EXPECT_EQ(not_text.error().text(), "Failed to read " + (project.path() / ".env.local").string());
  EXPECT_EQ(not_text.error().cause(), invalid_utf8_error());
}

// The script reports what it received. Its arguments come after its own path (argv.slice(2)), and
// it prints one variable set in both .env and the server's environment and one set only in the
// server's. Its stdin length is 0 because no request data is given. It then writes a non-ASCII
// character and exits with status 3.
TEST(RunRenderer, PassesArgumentsAndEnvironmentAndCapturesEverything) {
  TestDir project;
  const fs::path script = project.write("fake-renderer.mjs", R"(
import fs from "node:fs";
const stdin = fs.readFileSync(0, "utf8");
process.stderr.write("a log line\n");
process.stdout.write(JSON.stringify({
  args: process.argv.slice(2), fromEnv: process.env.TOLVEK_TEST_VALUE,
  inherited: process.env.TOLVEK_TEST_INHERITED, stdinLength: stdin.length }));
process.stdout.write("\xff");
process.exitCode = 3;
)");
  project.write(".env", "TOLVEK_TEST_VALUE=from .env\n");
  // .env must win over the server's own value for the same name, while a name only the server sets
  // is still inherited.
  ScopedEnv overridden("TOLVEK_TEST_VALUE", "from the server");
  ScopedEnv inherited("TOLVEK_TEST_INHERITED", "kept");

  auto command = node_command(project.path());
  ASSERT_TRUE(command);
  // The arguments are replaced whole: the script path first, then the three values the script
  // echoes back.
  command->args = {script.string(), "root", "/blog/a b", "{}"};
  const auto output = test_env::run_blocking(run_renderer(*command, "Failed to start Node for React SSR"));
  ASSERT_TRUE(output) << output.error().text();
  EXPECT_EQ(output->stdout_text,
            R"({"args":["root","/blog/a b","{}"],"fromEnv":"from .env","inherited":"kept","stdinLength":0})"
            "\xC3\xBF");  // node wrote U+00FF as UTF-8; nothing was lost
  EXPECT_EQ(output->stderr_text, "a log line\n");
  EXPECT_EQ(output->exit_code, 3);
  EXPECT_FALSE(output->exited_successfully());
}

// sh writes bytes 0xFF and 0xFE to the two streams and then kills itself with signal 9.
TEST(RunRenderer, ReplacesInvalidUtf8AndReportsStartFailures) {
  RendererCommand shell{"sh", {"-c", "printf 'a\\377b'; printf 'c\\376' >&2; kill -9 $$"}, {}};
  const auto output = test_env::run_blocking(run_renderer(shell, "unused"));
  ASSERT_TRUE(output);
  // Each invalid byte becomes U+FFFD (EF BF BD); the literal is split so that "b" is not read as
  // part of the hex escape.
  EXPECT_EQ(output->stdout_text, "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(output->stderr_text, "c\xEF\xBF\xBD");
  EXPECT_EQ(output->exit_code, std::nullopt);  // killed by a signal

  // A program that cannot be found fails with an Io error whose text is the caller's start-failure
  // text and whose cause is ENOENT.
  const auto missing = test_env::run_blocking(
      run_renderer(RendererCommand{"tolvek-no-such-program", {}, {}}, "Failed to start Node for API route rendering"));
  ASSERT_FALSE(missing);
  ASSERT_NE(missing.error().io(), nullptr);
  EXPECT_EQ(missing.error().text(), "Failed to start Node for API route rendering");
  EXPECT_EQ(missing.error().cause(), std::error_code(ENOENT, std::system_category()));
}

// Leading spaces and a trailing newline are accepted; fields beyond the known ones stay readable
// through `document`.
TEST(ReadRendererRecord, AcceptsOneStrictResultObject) {
  const auto record = read_renderer_record(
      " {\"ok\":false,\"code\":\"E1\",\"message\":null,\"stack\":\"at x\",\"html\":\"<p>\",\"extra\":[1]}\n");
  ASSERT_TRUE(record) << record.error();
  EXPECT_FALSE(record->ok);
  EXPECT_EQ(record->code, "E1");
  EXPECT_EQ(record->message, std::nullopt);  // null counts as absent
  EXPECT_EQ(record->stack, "at x");
  EXPECT_EQ(record->document.at("html"), "<p>");

  // Duplicate names are rejected at any depth, as are a missing "ok", wrong field types and a top
  // level that is not an object.
  struct Row { std::string_view text, error; };
  const Row rejected[] = {
      {R"({"ok":true,"ok":false})", "duplicate field `ok`"},
      {R"({"ok":true,"a":{"b":1,"b":2}})", "duplicate field `b`"},
      {R"({"html":"x"})", "missing field `ok`"},
      {R"({"ok":"yes"})", "invalid type: string, expected a boolean for field `ok`"},
      {R"({"ok":true,"message":5})", "invalid type: number, expected a string for field `message`"},
      {R"([true])", "invalid type: array, expected a result object"},
  };
  for (const Row& row : rejected) EXPECT_EQ(read_renderer_record(row.text).error(), row.error) << row.text;
  // A large object repeats a name as surely as a small one, before and after its first keys.
  const auto many_keys = [](int count, int repeated) {
    std::string text = R"({"ok":true,"data":{)";
    for (int i = 0; i < count; ++i) text += fmt::format(R"({}"k{}":{})", i == 0 ? "" : ",", i, i);
    if (repeated >= 0) text += fmt::format(R"(,"k{}":0)", repeated);
    return text + "}}";
  };
  EXPECT_TRUE(read_renderer_record(many_keys(40, -1)));
  // The repeated key sits early, in the middle and at the very end of a 40-key object.
  for (const int repeated : {3, 15, 16, 39}) {
    EXPECT_EQ(read_renderer_record(many_keys(40, repeated)).error(), fmt::format("duplicate field `k{}`", repeated));
  }
  EXPECT_EQ(read_renderer_record(many_keys(10, 4)).error(), "duplicate field `k4`");
  // Objects at the same depth in different places may reuse names.
  EXPECT_TRUE(read_renderer_record(R"({"ok":true,"a":{"b":1},"c":{"b":2}})"));
  // A stray log line before the document, trailing text or nothing at all are reader errors,
  // worded as the JSON library's own parser words them.
  for (const std::string_view text :
       {"rendering...\n{\"ok\":true}", "{\"ok\":true} x", "", "1e999", "{\"ok\":tru", "{\"ok\":true,}", "{\"a\":\"\x01\"}"}) {
    // The expected text is whatever nlohmann::json::parse throws for the same input, so the reader
    // must pass that message through unchanged.
    std::string expected;
    try {
      const nlohmann::json parsed = nlohmann::json::parse(text);
      ADD_FAILURE() << "parsed: " << parsed.dump();
    } catch (const nlohmann::json::exception& error) {
      expected = error.what();
    }
    EXPECT_THAT(expected, ::testing::StartsWith("[json.exception.")) << text;
    EXPECT_EQ(read_renderer_record(text).error(), expected) << text;
  }
}

// With no code or message the given code and fallback text are joined as "CODE: text". With code,
// message and stack, the form is "code: message", a blank line, then the stack, and the fallback
// goes unused.
TEST(RendererFailures, ExplanationAndInvalidOutputTexts) {
  RendererRecord record;
  EXPECT_EQ(renderer_failure_explanation(record, "TOL1100", "React SSR failed without an error message"),
            "TOL1100: React SSR failed without an error message");
  record.code = "E_RENDER";
  record.message = "boom";
  record.stack = "at Page";
  EXPECT_EQ(renderer_failure_explanation(record, "TOL1100", "unused"), "E_RENDER: boom\n\nat Page");

  // The invalid-output text is the lead, ": ", the reader's message, then stdout and stderr each
  // under its own heading.
  const RendererOutput output{"log\n{}", "warn", 0};
  EXPECT_EQ(invalid_renderer_output("React SSR returned invalid renderer output", "bad json", output).text(),
            "React SSR returned invalid renderer output: bad json\nstdout:\nlog\n{}\nstderr:\nwarn");

  // Both the exit status and "ok" must say success.
  record.ok = true;
  // Success needs both exit status 0 and "ok" true; no exit status (killed by a signal) counts as
  // failure.
  EXPECT_TRUE(renderer_succeeded(RendererOutput{"", "", 0}, record));
  EXPECT_FALSE(renderer_succeeded(RendererOutput{"", "", 1}, record));
  EXPECT_FALSE(renderer_succeeded(RendererOutput{"", "", std::nullopt}, record));
  record.ok = false;
  EXPECT_FALSE(renderer_succeeded(RendererOutput{"", "", 0}, record));
}

}  // namespace
}  // namespace tolvek
