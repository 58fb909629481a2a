/*
 * Checks access log lines against exact expected text, the parsing of TOLVEK_ACCESS_LOG, and that
 * an AccessLog writing to a nonblocking pipe has delivered its buffered lines in order once it is
 * destroyed. Each table row runs under SCOPED_TRACE, so a failure names its case.
 */
#include "server/ops/access_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace tolvek {
namespace {

using namespace std::chrono_literals;

// 2025-01-02T03:04:05.678Z
const auto kTime = std::chrono::system_clock::time_point(std::chrono::milliseconds(1735787045678));

TEST(AccessLogLine, WritesEachFormat) {
  struct Row {
    const char* why;
    AccessLogFormat format;
    AccessLogEntry entry;
    std::string line;
  };
  // The first row shows rounding: 1234567 ns is 1.234567 ms, written as 1.235ms; the 50us of the
  // third row is written as 0.050ms.
  const Row rows[] = {
      {"an ordinary page", AccessLogFormat::Text, {kTime, "GET", "/blog/hello", 200, 5120, 1234567ns, "10.0.0.7"},
       "2025-01-02T03:04:05.678Z GET /blog/hello 200 5120 1.235ms 10.0.0.7\n"},
      // Spaces, controls and bytes past ASCII cannot split a line into more fields.
      {"a path with a space, a line break and a raw byte", AccessLogFormat::Text,
       {kTime, "GET", "/a b\n\xff", 404, 0, 0ns, "::1"},
       "2025-01-02T03:04:05.678Z GET /a%20b%0A%FF 404 0 0.000ms ::1\n"},
      {"an unknown client", AccessLogFormat::Text, {kTime, "HEAD", "/", 200, 0, 50us, ""},
       "2025-01-02T03:04:05.678Z HEAD / 200 0 0.050ms -\n"},
      {"JSON", AccessLogFormat::Json, {kTime, "POST", "/__tolvek/action", 429, 26, 2ms, "local"},
       R"({"time":"2025-01-02T03:04:05.678Z","method":"POST","path":"/__tolvek/action","status":429,"bytes":26,"ms":2.000,"client":"local"})"
       "\n"},
      {"JSON escapes quotes, backslashes, controls and replaces bytes that are not UTF-8", AccessLogFormat::Json,
       {kTime, "GET", "/\"q\"\\\t\xff", 200, 1, 0ns, "10.0.0.7"},
       "{\"time\":\"2025-01-02T03:04:05.678Z\",\"method\":\"GET\",\"path\":\"/\\\"q\\\"\\\\\\u0009\xef\xbf\xbd\","
       "\"status\":200,\"bytes\":1,\"ms\":0.000,\"client\":\"10.0.0.7\"}\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    EXPECT_EQ(access_log_line(row.format, row.entry), row.line);
  }
}

TEST(AccessLogFormatSetting, ReadsTheVariable) {
  struct Row {
    const char* value;  // null: unset
    std::optional<AccessLogFormat> format;
  };
  // Values are matched exactly, so "JSON" and the empty string are errors, while an unset variable
  // means Text.
  const Row rows[] = {{nullptr, AccessLogFormat::Text}, {"text", AccessLogFormat::Text},
                      {"json", AccessLogFormat::Json},  {"off", AccessLogFormat::Off},
                      {"JSON", std::nullopt},           {"", std::nullopt}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value ? row.value : "unset");
    if (row.value) {
      setenv("TOLVEK_ACCESS_LOG", row.value, 1);
    } else {
      unsetenv("TOLVEK_ACCESS_LOG");
    }
    const auto format = access_log_format_from_environment();
    if (row.format) {
      EXPECT_EQ(format, *row.format);
    } else {
      // ASSERT ends the row before error() is read from an expected that might hold a value.
      ASSERT_FALSE(format);
      EXPECT_EQ(format.error().text(),
                std::string("Invalid TOLVEK_ACCESS_LOG: ") + row.value + " (expected text, json or off)");
    }
  }
  // Leaves the variable unset, so later tests in the process see the default.
  unsetenv("TOLVEK_ACCESS_LOG");
}

// Reads what is waiting in the pipe without blocking.
std::string drain_pipe(int fd) {
  std::string out;
  char chunk[4096];
  // The pipe is nonblocking, so read returns -1 once it is empty and the loop ends instead of
  // waiting.
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) out.append(chunk, static_cast<std::size_t>(n));
  return out;
}

TEST(AccessLog, BuffersLinesAndWritesThemInOrderByTheEnd) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
  std::string expected;
  {
    // Three short lines stay far below kWriteAt, so they reach the pipe through the writer's timer
    // or through the destructor's flush.
    AccessLog log(AccessLogFormat::Text, fds[1]);
    for (unsigned i = 0; i < 3; ++i) {
      const std::string path = "/page/" + std::to_string(i);
      // entry only views `path`, but record formats the line at once, so the string may end with
      // the iteration.
      const AccessLogEntry entry{kTime, "GET", path, 200, i, 0ns, "local"};
      log.record(entry);
      expected += access_log_line(AccessLogFormat::Text, entry);
    }
  }  // destroyed: what was buffered is written
  EXPECT_EQ(drain_pipe(fds[0]), expected);
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace tolvek
