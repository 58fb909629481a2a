#include "server/server_config.hpp"

#include <gtest/gtest.h>

namespace tolvek {
namespace {

TEST(ServerConfig, DevServesSourcesAndProductionServesTheBuild) {
  const ServerConfig dev = ServerConfig::dev("site", "localhost", 3000);
  EXPECT_EQ(dev.app_dir, "site/app");
  EXPECT_EQ(dev.public_dir, "site/public");
  EXPECT_EQ(dev.client_dir, "site/.tolvek/client");
  EXPECT_TRUE(dev.is_dev);

  const ServerConfig prod = ServerConfig::production(".", "0.0.0.0", 8080);
  EXPECT_EQ(prod.root, ".");
  EXPECT_EQ(prod.app_dir, "./.tolvek/server/app");
  EXPECT_EQ(prod.public_dir, "./.tolvek/assets");
  EXPECT_EQ(prod.client_dir, "./.tolvek/client");
  EXPECT_EQ(prod.host, "0.0.0.0");
  EXPECT_EQ(prod.port, 8080);
  EXPECT_FALSE(prod.is_dev);
}

}  // namespace
}  // namespace tolvek
