#include "server/app_state.hpp"

namespace tolvek {

std::shared_ptr<const AppState> make_app_state(ServerConfig config, RequestOptions request_options) {
  return std::make_shared<const AppState>(AppState{std::move(config), std::make_shared<Broadcast>(kHmrCapacity),
                                                   std::make_shared<GuardedRateLimiter>(),
                                                   TrustedProxies::from_environment(), request_options});
}

}  // namespace tolvek
