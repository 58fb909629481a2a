#include "server/server_config.hpp"

namespace tolvek {

ServerConfig ServerConfig::dev(const std::filesystem::path& root, std::string host,
                               std::uint16_t port) {
  return ServerConfig{root,         root / "app",    root / "public", root / ".tolvek/client",
                      std::move(host), port, true};
}

ServerConfig ServerConfig::production(const std::filesystem::path& root, std::string host,
                                      std::uint16_t port) {
  return ServerConfig{root, root / ".tolvek/server/app", root / ".tolvek/assets",
                      root / ".tolvek/client", std::move(host), port, false};
}

}  // namespace tolvek
