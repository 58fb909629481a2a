#include "cli/serve_command.hpp"

#include <cstdlib>

#include "cli/cli.hpp"
#include "graph/routes.hpp"
#include "server/serve.hpp"

namespace tolvek {
namespace {

// The failure keeps the server's error whole; dispatch adds the command's context line.
std::expected<void, CommandError> run_server(const ServerConfig& config) {
  if (auto served = serve(config); !served) return std::unexpected(CommandError(served.error()));
  return {};
}

}  // namespace

std::expected<void, CommandError> run_dev(ServerArgs args) {
  ServerConfig config = ServerConfig::dev(args.root, std::move(args.host), args.port);
  // A discovery failure is the server's to report, when it starts.
  if (const auto manifest = discover_routes(config.app_dir)) warn_shadowed_routes(*manifest);
  return run_server(config);
}

std::expected<void, CommandError> run_start(ServerArgs args) {
  // React and most libraries choose their production build by NODE_ENV. Renderer processes
  // inherit the server's environment, with the project's .env files on top, so a value from
  // .env (or one the user exported) still wins. Set before the server starts any thread.
  setenv("NODE_ENV", "production", 0);
  return run_server(ServerConfig::production(args.root, std::move(args.host), args.port));
}

}  // namespace tolvek
