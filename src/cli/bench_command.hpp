#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "cli/build_step.hpp"
#include "cli/cli.hpp"
#include "cli/command_error.hpp"

namespace tolvek {

/// The summary of one scenario's timed runs, in milliseconds.
struct BenchmarkResult {
  std::string name;
  std::uint64_t samples = 0;
  double min_ms = 0;
  double median_ms = 0;  // the run at index count / 2 of the sorted runs: the upper middle one
  double avg_ms = 0;
  double max_ms = 0;

  friend bool operator==(const BenchmarkResult&, const BenchmarkResult&) = default;
};

/// Summarizes `durations` (at least one) under `name`: minimum, upper-middle median (no
/// averaging of the two middle runs), arithmetic mean and maximum.
BenchmarkResult summarize_benchmark(std::string_view name, std::span<const std::chrono::nanoseconds> durations);

/// The text report: "Tolvek benchmark ({samples} sample(s))", a header with "scenario" in 20
/// columns and "min", "median", "avg", "max" right-aligned in 10, then per result its name in
/// 20 columns and each value with two decimals right-aligned in 9 and followed by "ms".
std::string benchmark_table(std::span<const BenchmarkResult> results, std::size_t samples);

/// The JSON report: a pretty array of {"name", "samples", "minMs", "medianMs", "avgMs", "maxMs"}
/// objects, keys in that order, and a final line break.
std::string benchmark_json(std::span<const BenchmarkResult> results);

/// `tolvek bench`: times route discovery, discovery with validation, and `build_step` for the
/// node target, `args.samples` times each (0 counts as 1), one scenario after the other, then
/// prints the table or, with `args.json`, the JSON report. Each build prints its own completion
/// line before the report. The first failing run ends the command with its error and no report:
/// for validation diagnostics, each is printed on standard error followed by an empty line and
/// the failure is "build validation failed with {n} diagnostic(s)".
std::expected<void, CommandError> bench(BenchArgs args, const BuildStep& build_step);

}  // namespace tolvek
