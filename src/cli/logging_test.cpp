/*
 * Checks that filters parse and give the expected level to the CLI target, the server target and
 * an unrelated name, and that any bad part rejects a whole filter.
 */
#include "cli/logging.hpp"

#include <gtest/gtest.h>

namespace tolvek {
namespace {

TEST(LogFilter, DirectivesAndPrefixMatching) {
  using spdlog::level::level_enum;
  struct Case {
    const char* filter;
    level_enum cli;
    level_enum server;
    level_enum other;
  };
  const Case cases[] = {
      {"tolvek=info", level_enum::info, level_enum::info, level_enum::off},
      {"debug", level_enum::debug, level_enum::debug, level_enum::debug},
      {"warn,tolvek_dev_server=trace", level_enum::warn, level_enum::trace, level_enum::warn},
      {"tolvek=error, tolvek_cli=DEBUG", level_enum::debug, level_enum::err, level_enum::off},
      {"tolvek_dev_server", level_enum::off, level_enum::trace, level_enum::off},
  };
  for (const Case& c : cases) {
    auto filter = parse_log_filter(c.filter);
    ASSERT_TRUE(filter) << c.filter;
    EXPECT_EQ(level_for(*filter, kCliTarget), c.cli) << c.filter;
    EXPECT_EQ(level_for(*filter, kServerTarget), c.server) << c.filter;
    EXPECT_EQ(level_for(*filter, "hyper"), c.other) << c.filter;
  }
}

TEST(LogFilter, RejectsTheWholeFilterWhenAnyPartIsBad) {
  // The failures are an empty filter, an unknown level, an empty target, one bad part after a good
  // one, and a space in a target.
  for (const char* bad : {"", "tolvek=loud", "=info", "tolvek=info,??", "a b=info"}) {
    EXPECT_FALSE(parse_log_filter(bad)) << bad;
  }
}

}  // namespace
}  // namespace tolvek
