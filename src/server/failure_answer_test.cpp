/*
 * Tests of errors_exposed and failure_text that route the server's log target into a string, so
 * each case checks the exact record a failure writes. Production without the switch must hide the
 * error behind an 8-digit hex id that the one error-level record repeats; development, or the
 * switch set to exactly "1", returns the error's text and logs a warning.
 */
#include "server/failure_answer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <regex>
#include <sstream>

#include "server/node/test_env.hpp"

namespace tolvek {
namespace {

using test_env::ScopedEnv;

// Records of the server's log target, one "level message" line each, for one scope.
class CapturedLog {
 public:
  // Any logger already registered under kServerLogTarget is dropped first, because spdlog refuses
  // to register a second logger with the same name; the trace level lets every record through.
  CapturedLog() {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
    sink->set_pattern("%l %v");
    auto logger = std::make_shared<spdlog::logger>(kServerLogTarget, sink);
    logger->set_level(spdlog::level::trace);
    spdlog::drop(kServerLogTarget);
    spdlog::register_logger(logger);
  }
  // Dropping it again at scope end leaves no logger writing into out_ once it is destroyed.
  ~CapturedLog() { spdlog::drop(kServerLogTarget); }
  // Clearing the stream after reading means each call returns only the records written since the
  // last one.
  std::string take() {
    std::string text = out_.str();
    out_.str("");
    return text;
  }

 private:
  std::ostringstream out_;
};

const TolvekError kThrown =
    TolvekError::message("Error: the password is hunter2\n    at load (/srv/shop/app/server.ts:3:9)");

TEST(FailureText, ProductionHidesTheErrorBehindAnIdThatOneErrorRecordCarries) {
  ScopedEnv unset("TOLVEK_EXPOSE_ERRORS", nullptr);
  CapturedLog log;
  const ServerConfig production = ServerConfig::production("/srv/shop", "127.0.0.1", 0);
  const std::string text = failure_text(production, "GET", "/cart", 500, kThrown);
  std::smatch id;
  ASSERT_TRUE(std::regex_match(text, id, std::regex(R"(Internal Server Error \(id ([0-9a-f]{8})\))"))) << text;
  EXPECT_EQ(log.take(), "error request failed method=GET path=/cart status=500 id=" + id[1].str() +
                            " error=Error: the password is hunter2\n    at load (/srv/shop/app/server.ts:3:9)\n");
  // new_error_id draws a fresh id on each call, so identical inputs still give different texts.
  EXPECT_NE(failure_text(production, "GET", "/cart", 500, kThrown), text) << "each failure gets its own id";
}

// The "true" row shows that any value other than "1" keeps production hidden.
TEST(FailureText, DevelopmentAndTheSwitchShowTheErrorAsItIs) {
  struct Row {
    const char* why;
    bool dev;
    const char* expose;
    bool shown;
  };
  const Row rows[] = {
      {"development", true, nullptr, true},
      {"development, whatever the switch says", true, "0", true},
      {"production with TOLVEK_EXPOSE_ERRORS=1", false, "1", true},
      {"production with another value", false, "true", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    ScopedEnv expose("TOLVEK_EXPOSE_ERRORS", row.expose);
    CapturedLog log;
    const ServerConfig config = row.dev ? ServerConfig::dev("/srv/shop", "127.0.0.1", 0)
                                        : ServerConfig::production("/srv/shop", "127.0.0.1", 0);
    EXPECT_EQ(errors_exposed(config), row.shown);
    const std::string text = failure_text(config, "POST", "/__tolvek/action", 500, kThrown);
    if (row.shown) {
      EXPECT_EQ(text, kThrown.text());
      // The exposed record holds only the error's first line at warning level, whereas the hidden
      // record above holds the whole text at error level.
      EXPECT_EQ(log.take(), "warning request failed method=POST path=/__tolvek/action status=500 "
                            "error=Error: the password is hunter2\n");
    } else {
      EXPECT_THAT(text, ::testing::StartsWith("Internal Server Error (id "));
    }
  }
}

}  // namespace
}  // namespace tolvek
