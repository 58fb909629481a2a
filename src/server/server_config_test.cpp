/*
 * Checks the directories that each of the two `ServerConfig` constructors lays out, and how the
 * three environment readers behave. Each reader keeps its fallback when its variable is absent and
 * takes a valid value when one is set. It refuses malformed or out-of-range text with the exact
 * message quoting that text.
 */
#include "server/server_config.hpp"

#include <gtest/gtest.h>

#include "server/node/test_env.hpp"

namespace tolvek {
namespace {

TEST(ServerConfig, DevServesSourcesAndProductionServesTheBuild) {
  // A relative root stays relative in every derived path.
  const ServerConfig dev = ServerConfig::dev("site", "localhost", 3000);
  EXPECT_EQ(dev.app_dir, "site/app");
  EXPECT_EQ(dev.public_dir, "site/public");
  EXPECT_EQ(dev.client_dir, "site/.tolvek/client");
  EXPECT_TRUE(dev.is_dev);

  // With "." as root the joined paths keep the leading "./", so they compare as "./.tolvek/...".
  const ServerConfig prod = ServerConfig::production(".", "0.0.0.0", 8080);
  EXPECT_EQ(prod.root, ".");
  EXPECT_EQ(prod.app_dir, "./.tolvek/server/app");
  EXPECT_EQ(prod.public_dir, "./.tolvek/assets");
  EXPECT_EQ(prod.client_dir, "./.tolvek/client");
  EXPECT_EQ(prod.host, "0.0.0.0");
  EXPECT_EQ(prod.port, 8080);
  EXPECT_FALSE(prod.is_dev);
}

TEST(ServerConfig, TransportSettingsTakeWholeNumbersAboveZeroOrKeepTheFallback) {
  using std::chrono::milliseconds;
  const test_env::ScopedEnv no_timeout("TOLVEK_BODY_TIMEOUT_MS", nullptr);
  const test_env::ScopedEnv no_bound("TOLVEK_MAX_CONNECTIONS", nullptr);
  const test_env::ScopedEnv no_threads("TOLVEK_SERVER_THREADS", nullptr);
  // With all three variables absent, each reader must hand back exactly the fallback passed in.
  EXPECT_EQ(body_timeout_setting(milliseconds(30000)), milliseconds(30000));
  EXPECT_EQ(max_connections_setting(480), 480u);
  EXPECT_EQ(server_threads_setting(3), 3u);
  {
    const test_env::ScopedEnv timeout("TOLVEK_BODY_TIMEOUT_MS", "250");
    const test_env::ScopedEnv connections("TOLVEK_MAX_CONNECTIONS", "2");
    // 256 is the highest thread count `server_threads_setting` accepts, so it must pass.
    const test_env::ScopedEnv threads("TOLVEK_SERVER_THREADS", "256");
    EXPECT_EQ(body_timeout_setting(milliseconds(30000)), milliseconds(250));
    EXPECT_EQ(max_connections_setting(480), 2u);
    // The fallback of 1 is ignored because the variable is set.
    EXPECT_EQ(server_threads_setting(1), 256u);
  }
  // Traced through `positive_setting`: "0" parses but is zero. "-1" and "" fail to parse. "1.5",
  // "10s" and "0x10" stop before the end. The twenty-three digits overflow 64 bits.
  for (const char* bad : {"0", "-1", "1.5", "10s", "", "0x10", "99999999999999999999999"}) {
    SCOPED_TRACE(bad);
    const test_env::ScopedEnv timeout("TOLVEK_BODY_TIMEOUT_MS", bad);
    const test_env::ScopedEnv connections("TOLVEK_MAX_CONNECTIONS", bad);
    const test_env::ScopedEnv threads("TOLVEK_SERVER_THREADS", bad);
    EXPECT_EQ(body_timeout_setting(milliseconds(1)).error(),
              std::string("TOLVEK_BODY_TIMEOUT_MS must be a whole number of milliseconds above 0, not \"") + bad + "\"");
    EXPECT_EQ(max_connections_setting(1).error(),
              std::string("TOLVEK_MAX_CONNECTIONS must be a whole number above 0, not \"") + bad + "\"");
    EXPECT_EQ(server_threads_setting(1).error(),
              std::string("TOLVEK_SERVER_THREADS must be a whole number from 1 to 256, not \"") + bad + "\"");
  }
  // More threads than any machine here has cores only costs hand-offs between them.
  const test_env::ScopedEnv too_many("TOLVEK_SERVER_THREADS", "257");
  // 257 is one past the upper bound and parses cleanly, so only the range check refuses it.
  EXPECT_EQ(server_threads_setting(1).error(), "TOLVEK_SERVER_THREADS must be a whole number from 1 to 256, not \"257\"");
}

}  // namespace
}  // namespace tolvek
