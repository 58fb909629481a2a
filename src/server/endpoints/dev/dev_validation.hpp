#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "diagnostics/error.hpp"
#include "graph/routes.hpp"
#include "server/server_config.hpp"

namespace tolvek {

/// The boundary checks of the development server: a page's modules are validated as `build`
/// validates them (private environment variables, server-only and client-only modules, files
/// under server/ in browser code), so that development never renders what a build refuses.
/// Findings are kept per page until one of the files they were made from, or a folder holding
/// one, changes (identity, size or modification time), so a request pays one `stat` per such
/// path while nothing changes. Safe to share between threads.
class DevValidation {
 public:
  /// Fails with the findings for the page `route` of the project `root`: the diagnostic when
  /// there is one, a `Message` error holding the texts of all of them one after another when
  /// there are several, or the error of `validate_route`. Succeeds when there are none.
  std::expected<void, TolvekError> check(const std::filesystem::path& root, const RouteEntry& route);

  /// How many pages' findings are held; at most `kMaxPages`, forgotten all at once beyond it.
  std::size_t size() const;
  static constexpr std::size_t kMaxPages = 4096;

 private:
  struct Findings;

  // Guards `pages_` for one lookup or one store; validation itself runs outside it.
  mutable std::mutex lock_;
  std::unordered_map<std::string, std::shared_ptr<const Findings>> pages_;
};

/// A `DevValidation` for a development configuration unless TOLVEK_DEV_VALIDATE is "0"; null
/// for production, whose build has validated the application already.
std::shared_ptr<DevValidation> make_dev_validation(const ServerConfig& config);

}  // namespace tolvek
