#include "server/app_state.hpp"

namespace tolvek {

std::shared_ptr<const AppState> make_app_state(ServerConfig config, RequestOptions request_options) {
  auto build_memos = config.is_dev ? nullptr : std::make_shared<BuildMemos>();
  auto dev_validation = make_dev_validation(config);
  return std::make_shared<const AppState>(AppState{std::move(config), std::make_shared<Broadcast>(kHmrCapacity),
                                                   std::make_shared<GuardedRateLimiter>(),
                                                   TrustedProxies::from_environment(), request_options,
                                                   std::move(build_memos), std::move(dev_validation)});
}

}  // namespace tolvek
