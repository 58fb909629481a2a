#include <cstdio>
#include <string>

#include "cli/cli.hpp"
#include "graph/routes.hpp"
#include "support/utf8.hpp"

namespace tolvek {
namespace {

// Left-aligns `text` in a field of `width` characters (not bytes); longer texts are kept whole.
void pad(std::string& line, std::string_view text, std::size_t width) {
  line.append(text);
  const std::size_t length = utf8_length(text);
  if (length < width) line.append(width - length, ' ');
}

}  // namespace

std::expected<void, CommandError> print_routes(const std::filesystem::path& root) {
  auto manifest = discover_routes(root / "app");
  if (!manifest) return std::unexpected(CommandError(manifest.error()));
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
