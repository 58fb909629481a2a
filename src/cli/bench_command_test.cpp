/*
 * Tests the benchmark command. Covers the summary statistics for sorted and unsorted runs, the
 * exact column widths of the text table, and the key order of the JSON report. Also runs the whole
 * command against a temporary project with a fake build step. The command tests capture standard
 * output, standard error and the failure text, and count the build step's calls. They also check
 * that build lines come before the report, and that a failure suppresses the report.
 */
#include "cli/bench_command.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "cli/test_build.hpp"
#include "cli/test_capture.hpp"
#include "support/test_dir.hpp"

namespace tolvek {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(SummarizeBenchmark, UpperMiddleMedianAndMean) {
  // Each row gives raw runs and the expected name, sample count, minimum, median, mean and maximum
  // in milliseconds. In the second row, 30, 10, 20 is sorted to 10, 20, 30 before index 1 gives
  // 20.
  struct Row { std::vector<nanoseconds> runs; BenchmarkResult expected; const char* why; };
  const Row rows[] = {
      {{milliseconds(10), milliseconds(30)}, {"s", 2, 10, 30, 20, 30}, "even count: the upper middle, no averaging"},
      {{milliseconds(30), milliseconds(10), milliseconds(20)}, {"s", 3, 10, 20, 20, 30}, "sorted before picking"},
      {{milliseconds(4), milliseconds(1), milliseconds(3), milliseconds(2)}, {"s", 4, 1, 3, 2.5, 4}, "four runs"},
      {{milliseconds(7)}, {"s", 1, 7, 7, 7, 7}, "one run"},
      {{seconds(2) + nanoseconds(500)}, {"s", 1, 2000.0005, 2000.0005, 2000.0005, 2000.0005},
       "whole seconds plus nanoseconds"},
  };
  for (const Row& row : rows) EXPECT_EQ(summarize_benchmark("s", row.runs), row.expected) << row.why;
}

// Shared fixtures: a minimum that rounds to 0.00, a maximum far wider than its column, and a name
// longer than 20 characters.
const std::vector<BenchmarkResult> kResults = {
    {"route-discovery", 3, 0.004, 1.5, 12.345, 123456789.0},
    {"analyze-validation", 3, 0.005, 2, 3, 4},
    {"a-scenario-name-over-20", 3, 1, 1, 1, 1},
};

TEST(BenchmarkTable, ExactWidths) {
  // Values below 0.005 round to 0.00; wider values and names push the line to the right.
  EXPECT_EQ(benchmark_table(kResults, 3),
            "Tolvek benchmark (3 sample(s))\n"
            "scenario                    min     median        avg        max\n"
            "route-discovery           0.00ms      1.50ms     12.35ms 123456789.00ms\n"
            "analyze-validation        0.01ms      2.00ms      3.00ms      4.00ms\n"
            "a-scenario-name-over-20      1.00ms      1.00ms      1.00ms      1.00ms\n");
}

// Only the first result is used. The check covers the two-space indentation and that a
// whole-number double such as 123456789.0 keeps its decimal point.
TEST(BenchmarkJson, KeysInDeclaredOrder) {
  EXPECT_EQ(benchmark_json(std::span(kResults).first(1)),
            "[\n  {\n    \"name\": \"route-discovery\",\n    \"samples\": 3,\n    \"minMs\": 0.004,\n"
            "    \"medianMs\": 1.5,\n    \"avgMs\": 12.345,\n    \"maxMs\": 123456789.0\n  }\n]\n");
}

// The lines of `text`, each without its line break.
std::vector<std::string> lines_of(const std::string& text) {
  // Text after the last line break is dropped, so an output that does not end in one loses its
  // final line.
  std::vector<std::string> lines;
  std::size_t from = 0;
  for (std::size_t at; (at = text.find('\n', from)) != std::string::npos; from = at + 1) {
    lines.push_back(text.substr(from, at - from));
  }
  return lines;
}

// With 0 samples one build is expected, with 2 samples two builds. The fake build prints one line
// per call, so the output holds those lines, the title, the header and three rows: builds + 5
// lines.
TEST(Bench, RunsEachScenarioSamplesTimesWithTheBuildLinesFirst) {
  TestDir dir;
  dir.write("app/page.tsx", "export default function Home() {}\n");
  struct Row { std::size_t samples; int builds; const char* title; };
  const Row rows[] = {{0, 1, "Tolvek benchmark (1 sample(s))"}, {2, 2, "Tolvek benchmark (2 sample(s))"}};
  for (const Row& row : rows) {
    int calls = 0;
    const BuildStep build = fake_build(&calls);
    const CommandOutput output =
        capture_command([&] { return bench(BenchArgs{dir.path(), row.samples, false}, build); });
    EXPECT_EQ(calls, row.builds);
    EXPECT_EQ(output.err + output.failure, "");
    const std::vector<std::string> lines = lines_of(output.out);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(row.builds) + 5) << output.out;
    for (int i = 0; i < row.builds; ++i) EXPECT_EQ(lines[i], "fake build of " + dir.path().native());
    EXPECT_EQ(lines[row.builds], row.title);
    // Scenario names are padded to 20 columns, hence the trailing spaces in the expected prefixes.
    const char* names[] = {"route-discovery     ", "analyze-validation  ", "production-build    "};
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(lines[row.builds + 2 + i].starts_with(names[i])) << lines[row.builds + 2 + i];
  }
}

// The JSON is parsed after the single build line is stripped. The ordered parser reads each
// object's keys in the order they were written.
TEST(Bench, JsonReportFollowsTheBuildLines) {
  TestDir dir;
  dir.write("app/page.tsx", "export default function Home() {}\n");
  const CommandOutput output =
      capture_command([&] { return bench(BenchArgs{dir.path(), 1, true}, fake_build()); });
  ASSERT_EQ(output.failure, "");
  const std::string build_line = "fake build of " + dir.path().native() + "\n";
  ASSERT_TRUE(output.out.starts_with(build_line + "[\n")) << output.out;
  const auto report = nlohmann::ordered_json::parse(output.out.substr(build_line.size()));
  ASSERT_EQ(report.size(), 3u);
  const char* names[] = {"route-discovery", "analyze-validation", "production-build"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(report[i]["name"], names[i]);
    EXPECT_EQ(report[i]["samples"], 1);
    std::vector<std::string> keys;
    for (const auto& [key, value] : report[i].items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "samples", "minMs", "medianMs", "avgMs", "maxMs"}));
  }
}

// A failing run ends everything: no report, and later scenarios (the build) never run.
TEST(Bench, FailuresPrintNoReport) {
  const BuildStep failing_build = [](BuildArgs) -> std::expected<void, CommandError> {
    return std::unexpected(CommandError("build validation failed with 2 diagnostic(s)"));
  };
  // Each row holds its case name, the page text, and whether the build fails. It also holds the
  // expected out, err and failure texts, and the expected number of counted builds. An empty page
  // means no app directory is created.
  struct Row { const char* name; std::string page; bool fail_build; CommandOutput expected; int builds; };
  // The first row's page has no default export, so validation fails and the build never runs. The
  // second row's build does run, but failing_build does not touch the counter, so calls stays 0.
  const Row rows[] = {
      {"a diagnostic fails the validation scenario after printing it",
       "export function Home() {}\n", false,
       {"",
        "TOL1004: Page is missing a default export\nFile: {root}/app/page.tsx\n\nWhy:\n  Every page.tsx file must "
        "export a default component.\n\nFix:\n  Add `export default function Page() { return <main /> }`.\n\n",
        "Error: build validation failed with 1 diagnostic(s)\n"},
       0},
      {"a failing build", "export default function Home() {}\n", true,
       {"", "", "Error: build validation failed with 2 diagnostic(s)\n"}, 0},
      {"no app directory fails the first scenario", "", false,
       {"", "",
        "Error: TOL1001: App directory was not found\nFile: {root}/app\n\nWhy:\n  Tolvek expects an app directory with "
        "page.tsx or route.ts files.\n\nFix:\n  Create app/page.tsx or set appDir in tolvek.config.ts.\n\n"},
       0},
  };
  for (const Row& row : rows) {
    TestDir dir;
    if (!row.page.empty()) dir.write("app/page.tsx", row.page);
    int calls = 0;
    const BuildStep counting = fake_build(&calls);
    // Binding the reference to one of two named locals keeps both alive for the whole iteration.
    const BuildStep& build = row.fail_build ? failing_build : counting;
    const CommandOutput output = capture_command([&] { return bench(BenchArgs{dir.path(), 2, false}, build); });
    // with_root puts the test directory into the expected texts before comparing all three outputs
    // at once.
    EXPECT_EQ(output, (CommandOutput{row.expected.out, with_root(row.expected.err, dir.path()), with_root(row.expected.failure, dir.path())})) << row.name;
    EXPECT_EQ(calls, row.builds) << row.name;
  }
}

}  // namespace
}  // namespace tolvek
