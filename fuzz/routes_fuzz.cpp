// Route discovery of a generated tree: each input line is a file path (segments split at "/")
// created under a fresh app folder, then discovered, written as JSON and matched against the
// first line taken as a URL path. Discovery may refuse a tree, never crash on one.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "graph/routes.hpp"
#include "graph/route_match.hpp"

namespace fs = std::filesystem;

namespace {

// The segments of one line usable as path parts ("", ".", ".." and NUL dropped), at most 6.
std::vector<std::string> segments_of(std::string_view line) {
  std::vector<std::string> segments;
  while (!line.empty() && segments.size() < 6) {
    const std::size_t slash = line.find('/');
    const std::string_view part = line.substr(0, slash);
    line.remove_prefix(slash == std::string_view::npos ? line.size() : slash + 1);
    if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string_view::npos) continue;
    if (part.size() > 64) continue;
    segments.emplace_back(part);
  }
  return segments;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // Never destroyed, so that the removal at exit can still read it.
  static const fs::path& base = [] {
    std::string pattern = (fs::temp_directory_path() / "tolvek-fuzz-routes-XXXXXX").string();
    const auto* made = new fs::path(mkdtemp(pattern.data()));
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(base, ignored);
    });
    return std::cref(*made);
  }();
  const fs::path app = base / "app";
  std::error_code ec;
  fs::remove_all(app, ec);
  fs::create_directories(app, ec);

  std::string_view rest = input;
  std::string first_line;
  for (int lines = 0; !rest.empty() && lines < 16; ++lines) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (lines == 0) first_line = std::string(line);
    const auto segments = segments_of(line);
    if (segments.empty()) continue;
    fs::path file = app;
    for (const auto& segment : segments) file /= segment;
    fs::create_directories(file.parent_path(), ec);
    std::ofstream(file) << "export default function Page() { return null }\n";
  }

  if (auto manifest = tolvek::discover_routes(app)) {
    (void)tolvek::to_json(*manifest);
    (void)tolvek::find_route(manifest->routes, first_line);
  } else {
    (void)manifest.error().text();
  }
  return 0;
}
