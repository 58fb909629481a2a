/*
 * Sets up the tool's loggers from a filter text. parse_log_filter turns a comma-separated text
 * into directives, and level_for gives each target the level of its longest matching prefix.
 * install_logging creates one logger per target on a shared sink with that level, replacing
 * loggers registered earlier under the same names.
 */
#include "cli/logging.hpp"

#include <cctype>
#include <cstdlib>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "support/utf8.hpp"

namespace tolvek {
namespace {

// Only spaces and tabs are trimmed, so "tolvek=error, tolvek_cli=DEBUG" parses.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<spdlog::level::level_enum> parse_level(std::string_view text) {
  // Case does not matter, so "DEBUG" is debug; any other word, such as "warning", is rejected.
  const std::string lower = lower_ascii(text);
  if (lower == "trace") return spdlog::level::trace;
  if (lower == "debug") return spdlog::level::debug;
  if (lower == "info") return spdlog::level::info;
  if (lower == "warn") return spdlog::level::warn;
  if (lower == "error") return spdlog::level::err;
  if (lower == "off") return spdlog::level::off;
  return std::nullopt;
}

bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  for (const char c : target) {
    // The cast keeps bytes above 127 from reaching isalnum as negative values; a space or "?"
    // rejects the target.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != ':' && c != '-') return false;
  }
  return true;
}

}  // namespace

std::optional<std::vector<LogDirective>> parse_log_filter(std::string_view text) {
  std::vector<LogDirective> directives;
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string_view part = trim(text.substr(0, comma));
    // Empty parts, as from "info,,", are skipped; a filter of nothing but empty parts is rejected
    // below.
    if (!part.empty()) {
      const std::size_t eq = part.find('=');
      if (eq == std::string_view::npos) {
        // A bare word is tried as a level first, so "debug" applies to every target through the
        // empty prefix.
        if (auto level = parse_level(part)) {
          directives.push_back({"", *level});
        } else if (valid_target(part)) {
          directives.push_back({std::string(part), spdlog::level::trace});  // a bare target enables it all
        } else {
          return std::nullopt;
        }
      } else {
        const std::string_view target = trim(part.substr(0, eq));
        const auto level = parse_level(trim(part.substr(eq + 1)));
        if (!level || !valid_target(target)) return std::nullopt;
        directives.push_back({std::string(target), *level});
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (directives.empty()) return std::nullopt;
  return directives;
}

spdlog::level::level_enum level_for(const std::vector<LogDirective>& filter,
                                    std::string_view target) {
  const LogDirective* best = nullptr;
  for (const LogDirective& d : filter) {
    if (!target.starts_with(d.target)) continue;
    // With >=, an equal-length later directive wins, so "debug,warn" gives warn. For tolvek_cli
    // under "tolvek=error, tolvek_cli=DEBUG", the longer prefix gives debug.
    if (best == nullptr || d.target.size() >= best->target.size()) best = &d;
  }
  return best ? best->level : spdlog::level::off;
}

void install_logging() {
  std::vector<LogDirective> filter{{"tolvek", spdlog::level::info}};
  if (const char* value = std::getenv("TOLVEK_LOG")) {
    if (auto parsed = parse_log_filter(value)) filter = std::move(*parsed);
  }
  // The level is coloured on a terminal, unless NO_COLOR is set (any value); output that is
  // not a terminal (a file, a pipe, a test) never gets colour codes.
  const bool no_color = std::getenv("NO_COLOR") != nullptr;
  auto sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(no_color ? spdlog::color_mode::never
                                                                             : spdlog::color_mode::automatic);
  // Time stamp, level, target, then the message with its fields as key=value.
  sink->set_formatter(std::make_unique<spdlog::pattern_formatter>(
      "%Y-%m-%dT%H:%M:%S.%fZ %^%5l%$ %n: %v", spdlog::pattern_time_type::utc));
  for (const char* target : {kCliTarget, kServerTarget}) {
    auto logger = std::make_shared<spdlog::logger>(target, sink);
    logger->set_level(level_for(filter, target));
    // Trace is the lowest level, so every record is flushed as soon as it is written.
    logger->flush_on(spdlog::level::trace);
    // register_logger throws when the name is taken, so any earlier logger of that name is dropped
    // first.
    spdlog::drop(target);
    spdlog::register_logger(logger);
  }
}

}  // namespace tolvek
