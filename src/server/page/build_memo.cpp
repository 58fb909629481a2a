/*
 * Caches what a production server derives from one build. Each BuildMemo accessor holds its mutex
 * only for a lookup or a store. Slower work runs between two lock scopes, and try_emplace keeps
 * the first stored result, so racing callers all return the same value. BuildMemos hands out the
 * memo for the current build, stamped by the stat identity of build.json, .env and .env.local, and
 * makes a new memo when that stamp changes.
 */
#include "server/page/build_memo.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include <fmt/format.h>

#include "server/ops/metrics.hpp"
#include "server/node/client_bundle.hpp"
#include "server/page/page_render.hpp"
#include "support/files.hpp"

namespace tolvek {
namespace {

namespace fs = std::filesystem;

// The identity of one file for telling builds apart: inode, size and modification time in
// nanoseconds, or "-" when nothing is there. A build replaces build.json by writing it anew.
void append_identity(std::string& stamp, const fs::path& file) {
  struct stat info {};
  // A missing file adds "-", so a stamp that starts with "-\n" means there is no build.json.
  if (::stat(file.c_str(), &info) != 0) {
    stamp += "-\n";
    return;
  }
  stamp += fmt::format("{}:{}:{}.{}\n", info.st_ino, info.st_size, info.st_mtim.tv_sec, info.st_mtim.tv_nsec);
}

}  // namespace

std::optional<std::string> BuildMemo::css() const {
  std::lock_guard lock(mutex_);
  return css_;
}

void BuildMemo::keep_css(std::string css) {
  std::lock_guard lock(mutex_);
  if (!css_) css_ = std::move(css);
}

std::string BuildMemo::client_address(const ServerConfig& config, const RouteEntry& route, std::string_view path) {
  {
    std::lock_guard lock(mutex_);
    // The flag is set before reading, so a missing or unparsable manifest is tried only once.
    // client_manifest_ then stays null, and every route goes to development_client_address.
    if (!client_manifest_read_) {
      client_manifest_read_ = true;
      if (const auto text = read_file(config.client_dir / "manifest.json")) {
        if (auto parsed = parse_client_asset_manifest(*text)) {
          client_manifest_ = std::make_shared<const ClientAssetManifest>(std::move(*parsed));
        }
      }
    }
    if (client_manifest_) {
      if (const ClientAssetRoute* entry = find_asset_route(*client_manifest_, route.path)) return entry->src;
    }
  }
  return development_client_address(path);
}

RouteFiles BuildMemo::route_files(const fs::path& app_dir, const fs::path& route_file) {
  {
    std::lock_guard lock(mutex_);
    if (const auto kept = route_files_.find(route_file); kept != route_files_.end()) return kept->second;
  }
  // Resolved outside the lock (a dozen stats); two requests that race resolve the same files.
  RouteFiles files = resolve_route_files(app_dir, route_file);
  std::lock_guard lock(mutex_);
  // If a racing call stored an entry first, try_emplace leaves it in place, and the stored files
  // are returned either way.
  return route_files_.try_emplace(route_file, std::move(files)).first->second;
}

std::string BuildMemo::page_head(const ServerConfig& config, const RouteEntry& route, std::string_view css) {
  {
    std::lock_guard lock(mutex_);
    if (const auto kept = page_heads_.find(route.path); kept != page_heads_.end()) return kept->second;
  }
  // The head is built outside the lock because favicon and the member client_preload_links lock
  // mutex_ themselves, and a std::mutex cannot be locked twice by one thread.
  std::string head = head_insert(favicon(config), css, config.base_path) + client_preload_links(config, route);
  std::lock_guard lock(mutex_);
  return page_heads_.try_emplace(route.path, std::move(head)).first->second;
}

std::string BuildMemo::client_preload_links(const ServerConfig& config, const RouteEntry& route) {
  {
    std::lock_guard lock(mutex_);
    if (const auto kept = preload_links_.find(route.path); kept != preload_links_.end()) return kept->second;
  }
  // Worked out outside the lock; two requests that race both read the same manifest.
  std::string links = tolvek::client_preload_links(config, route);
  std::lock_guard lock(mutex_);
  return preload_links_.try_emplace(route.path, std::move(links)).first->second;
}

std::vector<std::string> BuildMemo::client_preload_addresses(const ServerConfig& config, const RouteEntry& route) {
  {
    std::lock_guard lock(mutex_);
    if (const auto kept = preload_addresses_.find(route.path); kept != preload_addresses_.end()) return kept->second;
  }
  std::vector<std::string> addresses = tolvek::client_preload_addresses(config, route);
  std::lock_guard lock(mutex_);
  return preload_addresses_.try_emplace(route.path, std::move(addresses)).first->second;
}

bool BuildMemo::favicon(const ServerConfig& config) {
  std::lock_guard lock(mutex_);
  // The check runs once per memo, so a tolvek.png added later is seen only by a later build's
  // memo.
  if (!favicon_) favicon_ = path_exists(config.public_dir / "tolvek.png");
  return *favicon_;
}

bool BuildMemo::module_checked(const fs::path& file) const {
  std::lock_guard lock(mutex_);
  return checked_modules_.contains(file);
}

void BuildMemo::mark_module_checked(const fs::path& file) {
  std::lock_guard lock(mutex_);
  checked_modules_.insert(file);
}

std::optional<std::string> BuildMemo::page(const std::string& key) const {
  std::lock_guard lock(mutex_);
  const auto kept = pages_.find(key);
  if (kept == pages_.end()) return std::nullopt;
  // A hit is counted only here; relaxed order is enough for a lone counter.
  server_counters().page_cache_hits.fetch_add(1, std::memory_order_relaxed);
  return kept->second;
}

std::pair<std::size_t, std::size_t> BuildMemo::page_usage() const {
  std::lock_guard lock(mutex_);
  return {pages_.size(), page_bytes_};
}

void BuildMemo::keep_page(std::string key, std::string document) {
  const std::size_t size = key.size() + document.size();
  // An oversized document is rejected before locking, so it never clears the kept pages.
  if (size > kMaxKeptPageBytes) return;
  std::lock_guard lock(mutex_);
  // A repeated key keeps its first document and adds no bytes.
  if (pages_.contains(key)) return;
  // Example: with 512 pages kept, the next new key clears them all and leaves only itself, one
  // page.
  if (pages_.size() + 1 > kMaxKeptPages || page_bytes_ + size > kMaxKeptPageBytes) {
    pages_.clear();
    page_bytes_ = 0;
  }
  pages_.emplace(std::move(key), std::move(document));
  page_bytes_ += size;
}

std::string BuildMemo::page_key(const fs::path& route_file, std::string_view target) {
  std::string key = route_file.native();
  // The NUL separates the path from the target, as in "app/page.tsx\0/?tab=2".
  key += '\0';
  key += target;
  return key;
}

std::expected<std::shared_ptr<BuildMemo>, TolvekError> BuildMemos::current(const ServerConfig& config) {
  const fs::path build_record = config.root / ".tolvek" / "build.json";
  std::string stamp;
  append_identity(stamp, build_record);
  append_identity(stamp, config.root / ".env");
  append_identity(stamp, config.root / ".env.local");
  const bool built = !stamp.starts_with("-\n");
  if (built) {
    std::lock_guard lock(mutex_);
    if (memo_ && stamp_ == stamp) return memo_;
  }
  // Route discovery runs without the lock. Without a build.json, the resulting memo is returned
  // and never stored.
  auto routes = discover_routes(config.app_dir);
  if (!routes) return std::unexpected(std::move(routes.error()));
  auto memo = std::make_shared<BuildMemo>(std::move(*routes));
  bool renewed = false;
  if (built) {
    std::lock_guard lock(mutex_);
    // The first stored build finds stamp_ empty, so on_new_build_ fires only when one build
    // follows another.
    renewed = !stamp_.empty() && stamp_ != stamp;
    stamp_ = std::move(stamp);
    memo_ = memo;
  }
  if (renewed && on_new_build_) on_new_build_();
  return memo;
}

std::shared_ptr<BuildMemo> BuildMemos::last() const {
  std::lock_guard lock(mutex_);
  return memo_;
}

bool page_cache_enabled() {
  const char* setting = std::getenv("TOLVEK_PAGE_CACHE");
  // Only the exact text "0" turns the cache off; an empty value leaves it on.
  return setting == nullptr || std::string_view(setting) != "0";
}

}  // namespace tolvek
