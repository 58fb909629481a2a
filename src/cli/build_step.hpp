#pragma once

#include <expected>
#include <functional>

#include "cli/cli.hpp"
#include "cli/command_error.hpp"

namespace tolvek {

/// The production build as the benchmark and the parity test run it: the `build` command
/// itself in the program, a stand-in in tests that only lays out .tolvek/server/app.
using BuildStep = std::function<std::expected<void, CommandError>(BuildArgs)>;

}  // namespace tolvek
