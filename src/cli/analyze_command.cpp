/*
 * Discovers the routes under root/app, warns about shadowed ones, validates the app and prints the
 * report as pretty JSON with a final line break.
 */
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "cli/cli.hpp"
#include "graph/routes.hpp"
#include "graph/validation.hpp"

namespace tolvek {

std::expected<void, CommandError> analyze(ProjectArgs args) {
  auto manifest = discover_routes(args.root / "app");
  if (!manifest) return std::unexpected(CommandError(manifest.error()));
  warn_shadowed_routes(*manifest);
  auto report = validate_app(args.root, *manifest);
  if (!report) return std::unexpected(CommandError(report.error()));
  auto json = to_json(*report);
  if (!json) return std::unexpected(CommandError(json.error()));

  const std::string out = write_pretty(*json) + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  // The report is printed even when it holds diagnostics; only then does the command fail, with
  // their count.
  if (report->diagnostics.empty()) return {};
  return std::unexpected(CommandError(fmt::format(
      "analysis found {} diagnostic(s); fix them before building", report->diagnostics.size())));
}

}  // namespace tolvek
