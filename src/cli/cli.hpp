#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "cli/command_error.hpp"
#include "graph/routes.hpp"

namespace tolvek {

/// The framework version this tool belongs to: `tolvek --version` prints it and every build
/// records it in build.json. CMake takes it from the npm package's package.json, so the binary
/// and the package always carry the same version.
inline constexpr std::string_view kToolVersion = TOLVEK_VERSION;

enum class BuildTarget { Node, Edge, Static };

/// `Node`, `Edge` or `Static`, as log records show the target.
std::string_view display_name(BuildTarget target);

struct ServerArgs {
  std::filesystem::path root = ".";
  std::string host = "localhost";
  std::uint16_t port = 3000;
};

struct ProjectArgs {
  std::filesystem::path root = ".";
};

struct BuildArgs {
  std::filesystem::path root = ".";
  BuildTarget target = BuildTarget::Node;
};

struct TraceArgs {
  std::string route;
  std::filesystem::path root = ".";
};

struct NewArgs {
  std::filesystem::path folder;
  bool install = true;  // run `npm install` in the folder once the files are written
};

struct BenchArgs {
  std::filesystem::path root = ".";
  std::size_t samples = 3;
  bool json = false;
};

namespace command {
struct Dev { ServerArgs args; };
struct Build { BuildArgs args; };
struct Start { ServerArgs args; };
struct Preview { ServerArgs args; };
struct Routes { ProjectArgs args; };
struct Analyze { ProjectArgs args; };
struct Doctor { ProjectArgs args; };
struct Clean { ProjectArgs args; };
struct Trace { TraceArgs args; };
struct Bench { BenchArgs args; };
struct TestParity { ProjectArgs args; };
struct New { NewArgs args; };
}  // namespace command

/// The parsed command line: one alternative per command, holding its argument record.
using CliCommand =
    std::variant<command::Dev, command::Build, command::Start, command::Preview, command::Routes,
                 command::Analyze, command::Doctor, command::Clean, command::Trace,
                 command::Bench, command::TestParity, command::New>;

/// Parses the command line. On help, usage errors or a missing command the parser's output has
/// already been written (help on standard output, everything else on standard error) and the
/// exit status is returned instead: 0 for help, 2 otherwise.
std::expected<CliCommand, int> parse_command_line(int argc, const char* const* argv);

/// The context line a failure of `command` is printed under ("build failed", ...).
std::string_view failure_context(const CliCommand& command);

/// Runs the command to its end.
std::expected<void, CommandError> dispatch(CliCommand command);

/// The whole program: logging, parsing, dispatch and failure printing. Returns the exit status.
int run_cli(int argc, const char* const* argv);

/// Writes to standard error one warning line per route that no request path reaches, because
/// routes the server tries before it (in the order of TOLVEK_ROUTE_ORDER) take all of its paths.
/// Standard output is left alone, so `analyze`'s report stays as it is.
void warn_shadowed_routes(const RouteManifest& manifest);

/// `tolvek routes`: one padded line per route of root/app, in manifest order; warnings for
/// routes that are never served on standard error.
std::expected<void, CommandError> print_routes(const std::filesystem::path& root);

/// `tolvek analyze`: validates root/app and prints the report as pretty JSON and a line break.
/// Fails with the discovery or validation error (nothing printed), or after printing with
/// "analysis found {n} diagnostic(s); fix them before building" when the report holds any.
std::expected<void, CommandError> analyze(ProjectArgs args);

/// `tolvek trace <ROUTE>`: prints as pretty JSON the first route whose URL pattern equals
/// `route` byte for byte. Fails with the discovery error or "route {route} was not found".
std::expected<void, CommandError> trace(TraceArgs args);

/// `tolvek build`: the production build of root into root/.tolvek. Removes the old output
/// ("failed to clean {out}" when that fails), discovers and validates the application (each
/// diagnostic is written to standard error followed by a blank line, then the build fails with
/// "build validation failed with {n} diagnostic(s)" and no output left), copies app,
/// components, server (as server/...) and public (as assets), writes manifest.json, one
/// content-named client bundle per page with client/manifest.json, and build.json; logs
/// "build complete" and prints "Built {n} routes into {out}". The first failure ends the build
/// and leaves what was written so far. Prints nothing else, so other commands can call it.
std::expected<void, CommandError> build(BuildArgs args);

/// `tolvek clean`: removes root/.tolvek when something is there (a symbolic link itself, a
/// directory recursively, a regular file refused as not a directory) and prints
/// "Removed {root/.tolvek}". Fails with the I/O error of the removal.
std::expected<void, CommandError> clean(ProjectArgs args);

}  // namespace tolvek
