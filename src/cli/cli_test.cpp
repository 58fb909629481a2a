/*
 * Tests parse_command_line through a helper that puts a program name in front of the arguments.
 * The tests check the parsed command records and their defaults, and that usage errors end with
 * status 2 while help ends with 0. They also check that `help <command>` prints exactly what that
 * command's help option prints, and that failure_context gives one line for each command.
 */
#include "cli/cli.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace tolvek {
namespace {

// Callers pass only the arguments after the program name, and "tolvek" is inserted first so the
// list reads as argv would. The vector lives until the call returns, so the pointer from data()
// stays valid for the whole parse.
std::expected<CliCommand, int> parse(std::vector<const char*> args) {
  args.insert(args.begin(), "tolvek");
  return parse_command_line(static_cast<int>(args.size()), args.data());
}

TEST(ParseCommandLine, RecordsAndDefaults) {
  auto dev = parse({"dev"});
  ASSERT_TRUE(dev);
  const ServerArgs& server = std::get<command::Dev>(*dev).args;
  EXPECT_EQ(server.root, ".");
  EXPECT_EQ(server.host, "localhost");
  EXPECT_EQ(server.port, 3000);

  auto start = parse({"start", "--root=site", "--host", "0.0.0.0", "--port", "0"});
  ASSERT_TRUE(start);
  EXPECT_EQ(std::get<command::Start>(*start).args.root, "site");
  EXPECT_EQ(std::get<command::Start>(*start).args.port, 0);
  EXPECT_EQ(std::get<command::Start>(*start).args.host, "0.0.0.0");

  auto build = parse({"build", "--target", "static"});
  ASSERT_TRUE(build);
  EXPECT_EQ(std::get<command::Build>(*build).args.target, BuildTarget::Static);
  // With no --target, the build target is Node.
  EXPECT_EQ(std::get<command::Build>(*parse({"build"})).args.target, BuildTarget::Node);

  auto trace = parse({"trace", "/blog/:slug", "--root", "x"});
  ASSERT_TRUE(trace);
  EXPECT_EQ(std::get<command::Trace>(*trace).args.route, "/blog/:slug");
  EXPECT_EQ(std::get<command::Trace>(*trace).args.root, "x");

  auto bench = parse({"bench", "--samples", "10", "--json"});
  ASSERT_TRUE(bench);
  EXPECT_EQ(std::get<command::Bench>(*bench).args.samples, 10u);
  EXPECT_TRUE(std::get<command::Bench>(*bench).args.json);
  // With no --samples, a benchmark takes 3 samples.
  EXPECT_EQ(std::get<command::Bench>(*parse({"bench"})).args.samples, 3u);

  // Both "parity" and "test:parity" select the same TestParity command.
  EXPECT_TRUE(std::holds_alternative<command::TestParity>(*parse({"parity"})));
  EXPECT_TRUE(std::holds_alternative<command::TestParity>(*parse({"test:parity"})));
  EXPECT_TRUE(std::holds_alternative<command::Preview>(*parse({"preview"})));
}

TEST(ParseCommandLine, UsageErrorsExitWithTwoAndHelpWithZero) {
  struct Case {
    std::vector<const char*> args;
    int status;
  };
  // A port must be plain decimal digits no greater than 65535, so hex, a leading sign, a negative
  // number and an empty value are all refused. Target names are case-sensitive, an option left
  // without its value fails, and an unknown long option or short flag is a usage error.
  const Case cases[] = {
      {{}, 2},
      {{"--help"}, 0},
      {{"routes", "-h"}, 0},
      {{"help", "trace"}, 0},
      {{"help"}, 0},
      {{"nope"}, 2},
      {{"routes", "--verbose"}, 2},
      {{"routes", "-r", "."}, 2},
      {{"trace"}, 2},
      {{"dev", "--port", "65536"}, 2},
      {{"dev", "--port", "0x10"}, 2},
      {{"dev", "--port", "+80"}, 2},
      {{"dev", "--port", "-1"}, 2},
      {{"dev", "--port", ""}, 2},
      {{"bench", "--samples", "-1"}, 2},
      {{"bench", "--samples", "010x"}, 2},
      {{"build", "--target", "Static"}, 2},
      {{"build", "--target", "0"}, 2},
      {{"routes", "--root"}, 2},
  };
  for (const Case& c : cases) {
    auto result = parse(c.args);
    // ASSERT_FALSE stops the test before error() is read from a result that succeeded.
    ASSERT_FALSE(result) << testing::PrintToString(c.args);
    EXPECT_EQ(result.error(), c.status) << testing::PrintToString(c.args);
  }
}

// What parsing `args` prints on standard output, and its status.
std::pair<std::string, int> help_output(std::vector<const char*> args) {
  // Help text goes to standard output, so it is captured around the parse and compared as a
  // string.
  testing::internal::CaptureStdout();
  auto result = parse(std::move(args));
  std::string out = testing::internal::GetCapturedStdout();
  // -1 marks a parse that succeeded, which neither the help status 0 nor the usage status 2 can be
  // confused with.
  return {out, result ? -1 : result.error()};
}

TEST(ParseCommandLine, HelpCommandPrintsWhatHelpOptionPrints) {
  struct Case {
    std::vector<const char*> command;
    std::vector<const char*> option;
  };
  const Case cases[] = {
      {{"help"}, {"--help"}},  // the tool's help, not the help command's own
      {{"help", "trace"}, {"trace", "--help"}},  // with the program name in the usage line
      {{"help", "parity"}, {"test:parity", "-h"}},
      {{"help", "help"}, {"help", "--help"}},
  };
  for (const Case& c : cases) {
    const auto expected = help_output(c.option);
    // The option form must itself be help (status 0), so two identical failures cannot make the
    // comparison pass.
    EXPECT_EQ(expected.second, 0);
    EXPECT_EQ(help_output(c.command), expected) << testing::PrintToString(c.command);
  }
}

// Each parsed command maps to the single context line that heads its failure report.
TEST(FailureContext, OneLinePerCommand) {
  EXPECT_EQ(failure_context(*parse({"dev"})), "dev server failed");
  EXPECT_EQ(failure_context(*parse({"preview"})), "production server failed");
  EXPECT_EQ(failure_context(*parse({"routes"})), "route discovery failed");
  EXPECT_EQ(failure_context(*parse({"bench"})), "benchmark failed");
  EXPECT_EQ(failure_context(*parse({"parity"})), "parity test failed");
}

}  // namespace
}  // namespace tolvek
