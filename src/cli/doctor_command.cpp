/*
 * Gathers and prints a health report for a project directory, one line at a time. doctor checks
 * for a few files, finds the package manager by searching lock files upwards with find_upwards,
 * and asks each runtime for its version through tool_version. When package.json exists, it then
 * prints the lines package_report builds from dependency_version, major_version and the duplicate
 * scan. Route discovery and validation run last, and only their counts are printed. Any failure
 * returns an error, and every line before it has already been printed.
 */
#include "cli/doctor_command.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "graph/routes.hpp"
#include "graph/validation.hpp"
#include "server/process/process_runner.hpp"
#include "support/files.hpp"
#include "support/utf8.hpp"

namespace tolvek {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The order is the lookup priority: dependency_version takes the first section holding a string
// entry, and the duplicate scan compares sections in this order.
constexpr std::array<std::string_view, 3> kDependencySections = {"dependencies", "devDependencies",
                                                                 "peerDependencies"};

// Lines go out as they are known, so a failure later leaves everything before it on the screen.
void print_line(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
}

std::string_view ok_or_missing(const fs::path& path) { return path_exists(path) ? "ok" : "missing"; }

// The entries of one dependency section, or null when the section is absent or not an object.
const json* section_of(const json& package, std::string_view section) {
  // A top level that is an array or a scalar has no sections, so every lookup reports missing.
  if (!package.is_object()) return nullptr;
  const auto found = package.find(section);
  // A section that is present but not an object, such as "dependencies": [], is treated as absent
  // rather than as a failure.
  return found != package.end() && found->is_object() ? &*found : nullptr;
}

std::string react_compatibility(const std::optional<std::string>& react,
                                const std::optional<std::string>& react_dom) {
  if (!react) return "missing react";
  if (!react_dom) return "missing react-dom";
  const auto react_major = major_version(*react);
  const auto dom_major = major_version(*react_dom);
  // Only the first digit runs are compared: "^18.2.0" and "18.3.1" both give 18 and match, while
  // "latest" has no digits.
  if (!react_major || !dom_major) return "unknown version format";
  if (*react_major == *dom_major) return fmt::format("ok (major {})", *react_major);
  return fmt::format("mismatch react {} vs react-dom {}", *react_major, *dom_major);
}

// Names declared in two sections with different version texts, each as "name (earlier, later)",
// comparing every section with the one seen last for that name; sorted.
std::string dependency_duplicates(const json& package) {
  // Maps each name to the version text of the last section that declared it. With three
  // declarations, the second is compared with the first and the third with the second, so
  // typescript ^5.4.0, ^5.5.0, ^5.4.0 yields two entries.
  std::map<std::string, std::string> seen;
  std::vector<std::string> duplicates;
  for (const std::string_view section : kDependencySections) {
    const json* entries = section_of(package, section);
    if (entries == nullptr) continue;
    for (const auto& [name, value] : entries->items()) {  // nlohmann::json keeps keys in byte order
      std::string version = value.is_string() ? value.get<std::string>() : "unknown";
      auto [at, inserted] = seen.try_emplace(name, version);
      if (!inserted && at->second != version) {
        duplicates.push_back(fmt::format("{} ({}, {})", name, at->second, version));
      }
      at->second = std::move(version);
    }
  }
  if (duplicates.empty()) return "ok";
  // Byte order puts capitals first, so "B (2, 3)" precedes "typescript (...)".
  std::ranges::sort(duplicates);
  return fmt::format("{}", fmt::join(duplicates, ", "));
}

// Reads and parses package.json; the failure names the file and keeps the reason as its cause.
std::expected<json, CommandError> read_package(const fs::path& path) {
  auto text = read_file(path);
  // Invalid UTF-8 is turned into a read failure, so it takes the "failed to read" path and never
  // reaches the parser.
  if (text && !is_valid_utf8(*text)) text = std::unexpected(invalid_utf8_error());
  if (!text) {
    return std::unexpected(
        CommandError::context(fmt::format("failed to read {}", lossy_path(path)), CommandError(text.error())));
  }
  try {
    // json::parse throws on malformed text; the parser's message becomes the cause.
    return json::parse(*text);
  } catch (const json::exception& error) {
    return std::unexpected(CommandError::context(fmt::format("failed to parse {}", lossy_path(path)),
                                                 CommandError(JsonError{error.what()})));
  }
}

}  // namespace

std::optional<fs::path> find_upwards(const fs::path& start, std::string_view name) {
  std::error_code error;
  fs::path dir = fs::canonical(start, error);  // absolute and free of symbolic links
  // When canonicalisation fails, for example because start does not exist, the path is climbed as
  // given. A relative "a/b" then tries a/b, then a, then the bare name in the current directory
  // once its parent is empty.
  if (error) dir = start;
  for (;;) {
    fs::path candidate = dir / name;
    if (path_exists(candidate)) return candidate;
    if (dir.empty() || dir == dir.root_path()) return std::nullopt;  // the root has been tried
    fs::path parent = dir.parent_path();
    if (parent == dir) return std::nullopt;
    dir = std::move(parent);
  }
}

std::string package_manager(const fs::path& root) {
  // Table order is priority: each lock file is searched through every ancestor before the next is
  // tried. So pnpm-lock.yaml two levels up beats package-lock.json in root itself.
  static constexpr std::pair<std::string_view, std::string_view> kLockFiles[] = {
      {"pnpm-lock.yaml", "pnpm"}, {"package-lock.json", "npm"}, {"yarn.lock", "yarn"}, {"bun.lockb", "bun"}};
  for (const auto& [lock_file, manager] : kLockFiles) {
    if (find_upwards(root, lock_file)) return std::string(manager);
  }
  return "unknown";
}

std::string tool_version(const std::string& program, std::chrono::milliseconds deadline) {
  ProcessCommand command{program, {"--version"}, {}, std::nullopt};
  command.deadline = deadline;
  const auto result = run_process_blocking(std::move(command));
  // A failure to start and a nonzero exit both read as "missing", even when a version was printed
  // first.
  if (!result || !result->succeeded()) return "missing";
  return std::string(trim_white_space(lossy_utf8(result->out)));
}

std::optional<std::string> dependency_version(const json& package, std::string_view name) {
  for (const std::string_view section : kDependencySections) {
    const json* entries = section_of(package, section);
    if (entries == nullptr) continue;
    const auto found = entries->find(name);
    // A non-string entry is skipped and the search goes on to the next section.
    if (found != entries->end() && found->is_string()) return found->get<std::string>();
  }
  return std::nullopt;
}

std::optional<std::uint64_t> major_version(std::string_view text) {
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  // Any prefix of non-digits is skipped, so "^18", "~19.0.0-rc.1" and "version 18" all work; only
  // ASCII digits count.
  const auto first = std::ranges::find_if(text, is_digit);
  if (first == text.end()) return std::nullopt;
  const auto last = std::find_if_not(first, text.end(), is_digit);
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(&*first, &*first + (last - first), value);
  if (ec != std::errc()) return std::nullopt;  // too large for 64 bits
  return value;
}

std::vector<std::string> package_report(const json& package) {
  const auto react = dependency_version(package, "react");
  const auto react_dom = dependency_version(package, "react-dom");
  return {
      fmt::format("react: {}", react.value_or("missing")),
      fmt::format("react-dom: {}", react_dom.value_or("missing")),
      fmt::format("react compatibility: {}", react_compatibility(react, react_dom)),
      fmt::format("dependency duplicates: {}", dependency_duplicates(package)),
  };
}

std::expected<void, CommandError> doctor(ProjectArgs args) {
  const fs::path& root = args.root;
  const fs::path package_path = root / "package.json";
  print_line("Tolvek doctor");
  print_line("root: " + lossy_path(root));
  print_line(fmt::format("app directory: {}", ok_or_missing(root / "app")));
  // Checked once; it decides whether package.json is read and the dependency lines are printed.
  const bool has_package = path_exists(package_path);
  print_line(fmt::format("package.json: {}", has_package ? "ok" : "missing"));
  print_line(fmt::format("tsconfig.json: {}", ok_or_missing(root / "tsconfig.json")));
  print_line("package manager: " + package_manager(root));
  for (const char* runtime : {"node", "bun", "deno"}) {
    print_line(fmt::format("{}: {}", runtime, tool_version(runtime)));
  }

  if (has_package) {
    auto package = read_package(package_path);
    // A read or parse failure ends the command before any route line.
    if (!package) return std::unexpected(std::move(package.error()));
    for (const std::string& line : package_report(*package)) print_line(line);
  }

  // Discovery runs even when the app directory was reported missing; its error then ends the
  // command after the dependency lines.
  auto manifest = discover_routes(root / "app");
  if (!manifest) return std::unexpected(CommandError(manifest.error()));
  auto report = validate_app(root, *manifest);
  if (!report) return std::unexpected(CommandError(report.error()));
  print_line(fmt::format("routes: {}", manifest->routes.size()));
  print_line(fmt::format("page routes: {}", report->page_routes));
  print_line(fmt::format("api routes: {}", report->api_routes));
  print_line(fmt::format("client modules: {}", report->client_modules));
  print_line(fmt::format("server modules: {}", report->server_modules));
  print_line(fmt::format("diagnostics: {}", report->diagnostics.size()));
  print_line(fmt::format("env schema: {}", ok_or_missing(root / ".env.example")));
  print_line("native binary: ok");
  return {};
}

}  // namespace tolvek
