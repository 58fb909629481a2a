#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "cli/cli.hpp"
#include "graph/routes.hpp"

namespace tolvek {

std::expected<void, CommandError> trace(TraceArgs args) {
  auto manifest = discover_routes(args.root / "app");
  if (!manifest) return std::unexpected(CommandError(manifest.error()));
  // Patterns are compared byte for byte: the argument is a pattern as discovery writes it, and
  // routes are sorted, so of a page and an API route sharing a pattern the page comes first.
  for (const RouteEntry& route : manifest->routes) {
    if (route.path != args.route) continue;
    auto json = to_json(route);
    if (!json) return std::unexpected(CommandError(json.error()));
    const std::string out = write_pretty(*json) + "\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    return {};
  }
  return std::unexpected(CommandError(fmt::format("route {} was not found", args.route)));
}

}  // namespace tolvek
