#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/common.h>

#include "server/server_config.hpp"

namespace tolvek {

/// Logger names ("targets") of the tool; every one begins with "tolvek".
inline constexpr const char* kCliTarget = "tolvek_cli";
inline constexpr const char* kServerTarget = kServerLogTarget;

/// One directive of a log filter: a target prefix (empty: every target) and its level.
struct LogDirective {
  std::string target;
  spdlog::level::level_enum level;
};

/// Parses a filter such as "info", "tolvek=debug" or "warn,tolvek_dev_server=trace".
/// Returns nothing when any directive does not parse, so that a typo never half-applies.
std::optional<std::vector<LogDirective>> parse_log_filter(std::string_view text);

/// The level a target gets under `filter`: the directive with the longest matching prefix wins;
/// targets no directive names are off.
spdlog::level::level_enum level_for(const std::vector<LogDirective>& filter, std::string_view target);

/// Creates the tool's loggers, writing one line per record to standard output. The filter comes
/// from TOLVEK_LOG when it is set and parses; otherwise "tolvek=info" applies, silently.
void install_logging();

}  // namespace tolvek
