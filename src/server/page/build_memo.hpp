#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "diagnostics/error.hpp"
#include "graph/routes.hpp"
#include "server/node/jobs.hpp"
#include "server/server_config.hpp"

namespace tolvek {

struct ClientAssetManifest;

/// Pages whose finished documents one memo keeps at most, and their total size in bytes. A memo
/// that is full forgets every page it kept and starts again, so memory stays bounded whatever
/// the requests are.
inline constexpr std::size_t kMaxKeptPages = 512;
inline constexpr std::size_t kMaxKeptPageBytes = 32u << 20;

/// What a production server works out once per build instead of once per request: the build's
/// copies under .tolvek do not change while they are served, so its routes, its style sheet,
/// its client manifest and the default-export check of its page modules are computed on first
/// use and kept. It also keeps the finished documents of pages whose renderer reported that
/// they depend on nothing but the request target (`keep_page`). Safe to share between threads:
/// each lookup or store holds the memo's lock, never across a wait.
class BuildMemo {
 public:
  explicit BuildMemo(RouteManifest routes) : routes_(std::move(routes)) {}

  /// The routes discovered when the memo was made.
  const RouteManifest& routes() const { return routes_; }

  /// The application's style sheet as `keep_css` kept it: the first one collected successfully
  /// (a failure is not kept, so the next request tries again).
  std::optional<std::string> css() const;
  /// Keeps `css` unless one is kept already.
  void keep_css(std::string css);

  /// `client_script_address(config, route, path)`, with <client_dir>/manifest.json read and
  /// parsed once.
  std::string client_address(const ServerConfig& config, const RouteEntry& route, std::string_view path);

  /// `resolve_route_files(app_dir, route_file)`, looked up once per route file: the build's copies
  /// of the layouts, modules and boundary files do not come or go while it is served.
  RouteFiles route_files(const std::filesystem::path& app_dir, const std::filesystem::path& route_file);

  /// The head insert of a page of `route` whose render brought no CSS of its own: favicon link,
  /// `css` (the application's style sheet, which the memo keeps) and the route's preload links,
  /// worked out once per route.
  std::string page_head(const ServerConfig& config, const RouteEntry& route, std::string_view css);

  /// `client_preload_links(config, route)`, with <client_dir>/manifest.json read once and each
  /// route's links worked out once.
  std::string client_preload_links(const ServerConfig& config, const RouteEntry& route);

  /// `client_preload_addresses(config, route)`, each route's worked out once.
  std::vector<std::string> client_preload_addresses(const ServerConfig& config, const RouteEntry& route);

  /// Whether <public_dir>/tolvek.png exists, looked up once.
  bool favicon(const ServerConfig& config);

  /// True once `mark_module_checked(file)` was called: the page module holds "export default".
  bool module_checked(const std::filesystem::path& file) const;
  /// Records that the page module `file` passed the default-export check.
  void mark_module_checked(const std::filesystem::path& file);

  /// The document kept for `key` (the route file and the request target, `page_key`), if any.
  std::optional<std::string> page(const std::string& key) const;
  /// Keeps `document` for `key`; when that would pass `kMaxKeptPages` or `kMaxKeptPageBytes`,
  /// the pages kept so far are forgotten first. A document larger than the byte bound is not kept.
  void keep_page(std::string key, std::string document);

  /// How many documents are kept, and their size in bytes.
  std::pair<std::size_t, std::size_t> page_usage() const;

  /// The key of a page's document: its route file and the whole request target (path and query).
  static std::string page_key(const std::filesystem::path& route_file, std::string_view target);

 private:
  RouteManifest routes_;
  mutable std::mutex mutex_;
  std::optional<std::string> css_;
  std::shared_ptr<const ClientAssetManifest> client_manifest_;  // null when it could not be read or parsed
  bool client_manifest_read_ = false;
  std::map<std::filesystem::path, RouteFiles> route_files_;  // route file to its resolved files
  std::map<std::string, std::string, std::less<>> page_heads_;  // route pattern to its head insert
  std::optional<bool> favicon_;
  std::map<std::string, std::string, std::less<>> preload_links_;  // route pattern to its links
  std::map<std::string, std::vector<std::string>, std::less<>> preload_addresses_;  // route pattern to its chunks
  std::set<std::filesystem::path> checked_modules_;
  std::map<std::string, std::string, std::less<>> pages_;
  std::size_t page_bytes_ = 0;
};

/// The memo of the build a production server is serving, replaced when the build changes. The
/// build is told apart by the identity (inode, size, modification time) of .tolvek/build.json
/// and of the project's .env and .env.local, which the renderers see: a new `tolvek build`
/// or an edited .env starts a new memo, at the cost of three stats per request.
class BuildMemos {
 public:
  /// The memo of the build now under `config` (a production configuration). Without a
  /// build.json (a hand-made .tolvek tree, or a build under way) every call gets a fresh memo
  /// that is not kept, so nothing outlives the request. Fails with the route discovery error.
  std::expected<std::shared_ptr<BuildMemo>, TolvekError> current(const ServerConfig& config);
  /// The memo kept for the build served last, without looking at the build; null before the
  /// first request.
  std::shared_ptr<BuildMemo> last() const;

  /// Calls `renew` whenever a build other than the one served so far starts being served (not
  /// for the first one). Set before the first request.
  void on_new_build(std::function<void()> renew) { on_new_build_ = std::move(renew); }

 private:
  std::function<void()> on_new_build_;
  mutable std::mutex mutex_;
  std::string stamp_;
  std::shared_ptr<BuildMemo> memo_;
};

/// True unless $TOLVEK_PAGE_CACHE is "0": a production server then answers a request for a
/// page whose render depended on nothing but the request target with the document it rendered
/// for an identical earlier request.
bool page_cache_enabled();

}  // namespace tolvek
