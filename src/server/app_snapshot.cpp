#include "server/app_snapshot.hpp"

#include <cstdlib>

#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "server/node/renderer.hpp"
#include "server/page/css.hpp"

namespace tolvek {
namespace {

namespace asio = boost::asio;

// The snapshots the renderers of one io_context take the project's variables from.
class SnapshotSource final : public asio::execution_context::service {
 public:
  using key_type = SnapshotSource;
  static inline asio::execution_context::id id;
  explicit SnapshotSource(asio::execution_context& context) : service(context) {}

  void set(std::shared_ptr<AppSnapshots> snapshots) { snapshots_.store(std::move(snapshots)); }
  std::shared_ptr<AppSnapshots> get() const { return snapshots_.load(); }

 private:
  void shutdown() override {}
  std::atomic<std::shared_ptr<AppSnapshots>> snapshots_;
};

// The project's variables, as a renderer process would get them.
std::expected<std::map<std::string, std::string>, TolvekError> project_env(const std::filesystem::path& root) {
  auto command = node_command(root);
  if (!command) return std::unexpected(std::move(command.error()));
  return std::move(command->env);
}

std::expected<std::shared_ptr<const RouteManifest>, TolvekError> discovered(const std::filesystem::path& app_dir) {
  auto manifest = discover_routes(app_dir);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  return std::make_shared<const RouteManifest>(std::move(*manifest));
}

}  // namespace

std::shared_ptr<const std::set<std::string, std::less<>>> public_folder_names(const std::filesystem::path& dir) {
  auto names = std::make_shared<std::set<std::string, std::less<>>>();
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  // No folder holds no names; the watch of the folder above tells when one is made.
  if (ec == std::errc::no_such_file_or_directory) return names;
  for (const std::filesystem::directory_iterator end; !ec && it != end; it.increment(ec)) {
    if (names->size() == kMaxPublicNames) return nullptr;
    names->insert(it->path().filename().native());
  }
  if (ec) return nullptr;
  return names;
}

bool AppSnapshot::may_name_public_file(std::string_view path) const {
  if (!public_names) return true;
  while (path.starts_with('/')) path.remove_prefix(1);
  const std::string_view first = path.substr(0, path.find('/'));
  if (first.empty() || first == ".") return true;
  return public_names->contains(first);
}

std::expected<std::shared_ptr<const RouteManifest>, TolvekError> given_or_discovered_routes(
    std::shared_ptr<const RouteManifest> given, const std::filesystem::path& app_dir) {
  if (given) return given;
  return discovered(app_dir);
}

// One collection at a time per snapshot: requests that arrive while the style sheet is being
// collected wait for that collection instead of starting their own. Otherwise the first requests
// after a start (a restarted instance behind a load balancer takes many at once) each run the
// Tailwind CLI at the same time, and on a busy machine they all pass their deadline together.
// The collection runs apart from the request that started it: tied to it, a client that gives
// up before a slow first collection ends (a load balancer's or a benchmark's 2 s timeout on a
// busy machine) stopped the collection, the next request started it again, and no request was
// ever served.
Async<std::expected<std::string, TolvekError>> AppSnapshot::css() const {
  const std::shared_ptr<KeptCss> kept = kept_css_;
  std::shared_ptr<Collection> collection;
  bool start = false;
  {
    std::lock_guard lock(kept->mutex);
    if (auto ready = memo ? memo->css() : kept->css) co_return std::move(*ready);
    if (!kept->collecting) {
      kept->collecting = std::make_shared<Collection>();
      start = true;
    }
    collection = kept->collecting;
  }
  if (start) {
    // What the collection needs, copied: the snapshot may be replaced while it runs.
    boost::asio::co_spawn(
        co_await boost::asio::this_coro::executor,
        [](std::shared_ptr<KeptCss> kept, std::shared_ptr<Collection> collection, std::shared_ptr<BuildMemo> memo,
           std::filesystem::path root, std::filesystem::path app_dir,
           std::vector<std::filesystem::path> css_files) -> Async<void> {
          // (No co_await inside a conditional expression: g++ 12 miscompiles it.)
          std::expected<std::string, TolvekError> collected = std::unexpected(TolvekError::message(""));
          if (memo) {
            collected = co_await collect_css(root, app_dir);
          } else {
            collected = co_await collect_css_files(root, css_files);
          }
          {
            std::lock_guard lock(kept->mutex);
            if (collected) {
              if (memo) memo->keep_css(*collected);
              else if (!kept->css) kept->css = *collected;
            }
            // A failure is not kept: the next request collects again.
            kept->collecting = nullptr;
          }
          collection->outcome.set(std::move(collected));
        }(kept, collection, memo, root, app_dir, css_files),
        boost::asio::detached);
  }
  // The collection has its own deadline (the CLI's), so this wait ends with it.
  auto outcome = co_await collection->outcome.wait();
  // Only a request given up is stopped here; its answer goes nowhere.
  if (!outcome) co_return std::unexpected(TolvekError::message("The request ended while the style sheet was collected"));
  co_return std::move(*outcome);
}

bool snapshots_enabled() {
  const char* setting = std::getenv("TOLVEK_SNAPSHOT");
  return setting == nullptr || std::string_view(setting) != "0";
}

AppSnapshots::AppSnapshots(ServerConfig config, std::shared_ptr<BuildMemos> memos)
    : config_(std::move(config)), memos_(std::move(memos)) {
  snapshot_.store(make(0));
}

void AppSnapshots::follow(ChangeFeed feed) {
  if (!snapshots_enabled()) return;
  std::lock_guard lock(making_);
  const std::uint64_t seen = feed.delivered();
  feed_ = std::move(feed);
  // Whatever happened before the feed was followed is not known to the first snapshot.
  snapshot_.store(make(seen));
}

std::shared_ptr<const AppSnapshot> AppSnapshots::current() {
  if (!feed_) {
    if (memos_) {
      // A production server without a feed looks at the build's stamp every time (three
      // stats); the snapshot is kept while the memo is.
      std::lock_guard lock(making_);
      auto memo = memos_->current(config_);
      auto last = snapshot_.load();
      if (memo && last->memo == *memo) return last;
      snapshot_.store(make(0));
      return snapshot_.load();
    }
    auto fresh = make(0);
    snapshot_.store(fresh);
    return fresh;
  }
  // The feed's queue is asked before its count: a change on its way is either still waiting
  // or already counted.
  const bool pending = feed_->pending();
  const std::uint64_t seen = feed_->delivered();
  auto last = snapshot_.load();
  if (!pending && last->changes_seen == seen) return last;
  std::lock_guard lock(making_);
  last = snapshot_.load();
  if (!pending && last->changes_seen == seen) return last;  // made meanwhile by another request
  // Made while changes are still on their way, the snapshot counts only those delivered, so
  // that their delivery makes the next one.
  auto fresh = make(seen);
  snapshot_.store(fresh);
  return fresh;
}

std::shared_ptr<const AppSnapshot> AppSnapshots::make(std::uint64_t changes_seen) {
  auto snapshot = std::make_shared<AppSnapshot>();
  snapshot->generation = next_generation_.fetch_add(1);
  snapshot->root = config_.root;
  snapshot->app_dir = config_.app_dir;
  snapshot->changes_seen = changes_seen;
  if (memos_) {
    auto memo = memos_->current(config_);
    // Only a snapshot renewed by a feed knows when a name comes or goes in the public folder.
    if (feed_) snapshot->public_names = public_folder_names(config_.public_dir);
    if (memo) {
      snapshot->memo = *memo;
      snapshot->routes = std::shared_ptr<const RouteManifest>(*memo, &(*memo)->routes());
    } else {
      snapshot->routes = std::unexpected(std::move(memo.error()));
    }
  } else {
    snapshot->routes = discovered(config_.app_dir);
    snapshot->css_files = css_files(config_.app_dir);
  }
  snapshot->env = project_env(config_.root);
  return snapshot;
}

void use_app_snapshots(asio::execution_context& context, std::shared_ptr<AppSnapshots> snapshots) {
  asio::use_service<SnapshotSource>(context).set(std::move(snapshots));
}

std::shared_ptr<const AppSnapshot> latest_app_snapshot(asio::execution_context& context) {
  if (!asio::has_service<SnapshotSource>(context)) return nullptr;
  const auto snapshots = asio::use_service<SnapshotSource>(context).get();
  return snapshots ? snapshots->latest() : nullptr;
}

}  // namespace tolvek
