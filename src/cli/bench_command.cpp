/*
 * Times three scenarios: route discovery, discovery with validation, and the injected build step
 * for the node target. Each scenario is a named closure over the project root. bench runs the
 * scenarios in order, records one duration per run, and reduces each scenario's runs to minimum,
 * median, mean and maximum milliseconds. The summaries are then printed as a fixed-width table or
 * as a JSON array. The first failing run is returned at once, before any report is written.
 */
#include "cli/bench_command.hpp"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

#include <fmt/format.h>

#include "graph/routes.hpp"
#include "graph/validation.hpp"
#include "support/json.hpp"

namespace tolvek {
namespace {

namespace fs = std::filesystem;

using Run = std::function<std::expected<void, CommandError>()>;

// A report name paired with the closure that performs one timed run.
struct Scenario {
  std::string_view name;
  Run run;
};

// Only the discovery's failure matters; the manifest is discarded when the function returns.
std::expected<void, CommandError> discover(const fs::path& root) {
  auto manifest = discover_routes(root / "app");
  if (!manifest) return std::unexpected(CommandError(manifest.error()));
  return {};
}

// Validation findings fail the run the way the build refuses them: printed first, then counted.
std::expected<void, CommandError> discover_and_validate(const fs::path& root) {
  auto manifest = discover_routes(root / "app");
  if (!manifest) return std::unexpected(CommandError(manifest.error()));
  auto report = validate_app(root, *manifest);
  if (!report) return std::unexpected(CommandError(report.error()));
  // With no diagnostics the run succeeds. Otherwise all of them go to standard error in one write
  // before the count becomes the error.
  if (report->diagnostics.empty()) return {};
  std::string out;
  for (const Diagnostic& diagnostic : report->diagnostics) out += to_text(diagnostic) + "\n";
  std::fwrite(out.data(), 1, out.size(), stderr);
  return std::unexpected(CommandError(
      fmt::format("build validation failed with {} diagnostic(s)", report->diagnostics.size())));
}

// Converts whole seconds and the leftover nanoseconds separately: 2 s + 500 ns gives (2 + 500 /
// 1e9) * 1000 = 2000.0005 ms.
double to_ms(std::chrono::nanoseconds duration) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
  const auto nanos = duration - seconds;
  return (static_cast<double>(seconds.count()) + static_cast<double>(nanos.count()) / 1e9) * 1000.0;
}

}  // namespace

// Sorting makes front and back the minimum and maximum, and index size / 2 the median. For runs of
// 4, 1, 3 and 2 ms that is index 2, 3 ms, with a mean of 2.5. front, back and the division all
// need at least one run.
BenchmarkResult summarize_benchmark(std::string_view name, std::span<const std::chrono::nanoseconds> durations) {
  std::vector<double> ms;
  ms.reserve(durations.size());
  for (const auto duration : durations) ms.push_back(to_ms(duration));
  std::ranges::sort(ms);
  double sum = 0;
  for (const double value : ms) sum += value;
  return BenchmarkResult{
      .name = std::string(name),
      .samples = ms.size(),
      .min_ms = ms.front(),
      .median_ms = ms[ms.size() / 2],
      .avg_ms = sum / static_cast<double>(ms.size()),
      .max_ms = ms.back(),
  };
}

// Values or names wider than their column are not cut, so they push the following columns to the
// right.
std::string benchmark_table(std::span<const BenchmarkResult> results, std::size_t samples) {
  std::string out = fmt::format("Tolvek benchmark ({} sample(s))\n", samples);
  out += fmt::format("{:<20} {:>10} {:>10} {:>10} {:>10}\n", "scenario", "min", "median", "avg", "max");
  for (const BenchmarkResult& r : results) {
    out += fmt::format("{:<20} {:>9.2f}ms {:>9.2f}ms {:>9.2f}ms {:>9.2f}ms\n", r.name, r.min_ms, r.median_ms,
                       r.avg_ms, r.max_ms);
  }
  return out;
}

std::string benchmark_json(std::span<const BenchmarkResult> results) {
  ordered_json array = ordered_json::array();
  for (const BenchmarkResult& r : results) {
    ordered_json object;
    object["name"] = r.name;
    object["samples"] = r.samples;
    object["minMs"] = r.min_ms;
    object["medianMs"] = r.median_ms;
    object["avgMs"] = r.avg_ms;
    object["maxMs"] = r.max_ms;
    array.push_back(std::move(object));
  }
  return write_pretty(array) + "\n";
}

std::expected<void, CommandError> bench(BenchArgs args, const BuildStep& build_step) {
  // A request for 0 samples still times one run per scenario.
  const std::size_t samples = std::max<std::size_t>(args.samples, 1);
  const fs::path root = args.root;
  // The closures capture root and build_step by reference; both outlive the loop below.
  const Scenario scenarios[] = {
      {"route-discovery", [&] { return discover(root); }},
      {"analyze-validation", [&] { return discover_and_validate(root); }},
      {"production-build", [&] { return build_step(BuildArgs{root, BuildTarget::Node}); }},
  };

  std::vector<BenchmarkResult> results;
  for (const Scenario& scenario : scenarios) {
    std::vector<std::chrono::nanoseconds> durations;
    durations.reserve(samples);
    for (std::size_t i = 0; i < samples; ++i) {
      // Each run frees what it built before it returns, so the clock covers that too.
      const auto start = std::chrono::steady_clock::now();
      auto outcome = scenario.run();
      const auto elapsed = std::chrono::steady_clock::now() - start;
      // A failing run returns its error immediately: remaining samples and later scenarios are
      // skipped and no report is printed.
      if (!outcome) return outcome;
      durations.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed));
    }
    results.push_back(summarize_benchmark(scenario.name, durations));
  }

  const std::string report = args.json ? benchmark_json(results) : benchmark_table(results, samples);
  std::fwrite(report.data(), 1, report.size(), stdout);
  return {};
}

}  // namespace tolvek
