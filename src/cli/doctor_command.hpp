#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/cli.hpp"
#include "cli/command_error.hpp"

namespace tolvek {

/// How long a runtime may take to answer `--version` before it counts as missing: a probe
/// that hangs must not hang the report.
inline constexpr std::chrono::milliseconds kToolVersionDeadline{5000};

/// `tolvek doctor`: prints the project report line by line on standard output (files present,
/// package manager, runtime versions, React compatibility and duplicate dependencies when
/// package.json exists, route and validation counts). Fails, keeping the lines already
/// printed, with "failed to read {path}" or "failed to parse {path}" for package.json (the
/// I/O or parser error as cause), or with the discovery or validation error unchanged.
/// Diagnostics found by validation are only counted.
std::expected<void, CommandError> doctor(ProjectArgs args);

/// The first existing `name` in `start` (made absolute and free of symbolic links when that
/// works, else taken as given) or one of its ancestors, up to the file-system root; else nothing.
std::optional<std::filesystem::path> find_upwards(const std::filesystem::path& start,
                                                  std::string_view name);

/// "pnpm", "npm", "yarn" or "bun" for the first of pnpm-lock.yaml, package-lock.json,
/// yarn.lock and bun.lockb found upwards from `root` (each searched to the file-system root
/// before the next is tried), or "unknown".
std::string package_manager(const std::filesystem::path& root);

/// The trimmed standard output of `program --version` (found through the search path, standard
/// error discarded, invalid UTF-8 replaced), or "missing" when it cannot be started, does not
/// exit with status 0, or is still running after `deadline` (it is then killed and reaped).
std::string tool_version(const std::string& program,
                         std::chrono::milliseconds deadline = kToolVersionDeadline);

/// The version text of `name` from the first of "dependencies", "devDependencies" and
/// "peerDependencies" whose entry for it is a string; nothing when none is.
std::optional<std::string> dependency_version(const nlohmann::json& package, std::string_view name);

/// The first run of ASCII digits in `text` as a number ("^18.2.0" gives 18); nothing when there
/// is no digit or the number does not fit 64 bits.
std::optional<std::uint64_t> major_version(std::string_view text);

/// The report lines that package.json gives: "react: ...", "react-dom: ...",
/// "react compatibility: ..." and "dependency duplicates: ...".
std::vector<std::string> package_report(const nlohmann::json& package);

}  // namespace tolvek
