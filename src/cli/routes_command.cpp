/*
 * Lists the routes of root/app for the routes command, after warning about routes that others
 * shadow. print_routes writes the warnings to standard error first, then one line per route in
 * discovery order: the kind padded to 8 characters, the pattern padded to 24, then the id.
 */
#include <cstdio>
#include <string>

#include "cli/cli.hpp"
#include "graph/routes.hpp"
#include "graph/route_match.hpp"
#include "support/utf8.hpp"

namespace tolvek {
namespace {

// Left-aligns `text` in a field of `width` characters (not bytes); longer texts are kept whole.
void pad(std::string& line, std::string_view text, std::size_t width) {
  line.append(text);
  // Counting characters rather than bytes keeps the columns aligned for non-ASCII patterns.
  const std::size_t length = utf8_length(text);
  if (length < width) line.append(width - length, ' ');
}

}  // namespace

void warn_shadowed_routes(const RouteManifest& manifest) {
  // The same order is used both to detect shadowing and to word each warning.
  const RouteOrder order = route_order();
  std::string out;
  for (const ShadowedRoute& shadowed : shadowed_routes(manifest.routes, order)) {
    out += shadow_warning(manifest.routes, shadowed, order) + "\n";
  }
  // Written in one call; nothing is written when no route is shadowed.
  std::fwrite(out.data(), 1, out.size(), stderr);
}

std::expected<void, CommandError> print_routes(const std::filesystem::path& root) {
  auto manifest = discover_routes(root / "app");
  if (!manifest) return std::unexpected(CommandError(manifest.error()));
  // Warnings come before the table.
  warn_shadowed_routes(*manifest);
  std::string out;
  for (const RouteEntry& route : manifest->routes) {
    pad(out, display_name(route.kind), 8);
    out += ' ';
    pad(out, route.path, 24);
    out += ' ';
    out += route.id;
    out += '\n';
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return {};
}

}  // namespace tolvek
