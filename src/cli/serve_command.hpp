#pragma once

#include <expected>

#include "cli/cli.hpp"
#include "cli/command_error.hpp"

namespace tolvek {

/// `tolvek dev`: serves root/app and root/public with hot reload until the server fails.
std::expected<void, CommandError> run_dev(ServerArgs args);

/// `tolvek start` and `tolvek preview`: serves the production build under root/.tolvek, with
/// NODE_ENV set to "production" for the renderers unless the environment or .env sets it.
std::expected<void, CommandError> run_start(ServerArgs args);

}  // namespace tolvek
