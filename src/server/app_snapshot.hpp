#pragma once

#include <atomic>
#include <cstdint>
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
#include <vector>

#include "diagnostics/error.hpp"
#include "graph/routes.hpp"
#include "server/http/async.hpp"
#include "server/http/shared_outcome.hpp"
#include "server/page/build_memo.hpp"
#include "server/server_config.hpp"

namespace boost::asio {
class execution_context;
}

namespace tolvek {

/// What the server knows about the application at one moment and uses for every request until
/// something changes: the routes (or the discovery error), the project's variables from .env
/// and .env.local (or the error reading them), the style sheets of the application directory
/// and, in production, the memo of the build being served. Immutable once published, except
/// for the style sheet collected on first use, which belongs to this moment alone.
struct AppSnapshot {
  /// Grows with each snapshot a server makes: a renderer that saw the same generation before
  /// needs to look at none of its inputs again.
  std::uint64_t generation = 0;
  std::filesystem::path root;
  std::filesystem::path app_dir;
  std::expected<std::shared_ptr<const RouteManifest>, TolvekError> routes;
  std::expected<std::map<std::string, std::string>, TolvekError> env;
  // The style sheets of the application directory (`css_files`), in development; production
  // keeps its collected style sheet in `memo`.
  std::vector<std::filesystem::path> css_files;
  // Production: the memo of the build being served. Null in development.
  std::shared_ptr<BuildMemo> memo;
  // The watcher's `delivered()` count the snapshot was made after.
  std::uint64_t changes_seen = 0;
  // Production with a change feed, which reports a name coming or going there: the names directly
  // in the public folder when the snapshot was made (at most `kMaxPublicNames`). Unset: none known.
  std::shared_ptr<const std::set<std::string, std::less<>>> public_names;

  /// False when the request path `path` ("/logo.svg") surely names no public file: its first
  /// segment is not among `public_names`. True whenever the names are not known, or the path
  /// must be looked up to tell (its first segment is empty, "." or names an entry).
  bool may_name_public_file(std::string_view path) const;

  /// The application's style sheet (`collect_css_files` over `css_files`, or the build memo's),
  /// collected on first use and kept for this snapshot; a failure is not kept. Requests that ask
  /// while it is being collected wait for that collection rather than start their own, and get
  /// its outcome. The collection belongs to no request: one whose client leaves stops waiting,
  /// and the collection goes on (to its own deadline) for the others.
  Async<std::expected<std::string, TolvekError>> css() const;

 private:
  // One collection of the style sheet and, once it ended, its outcome.
  struct Collection {
    SharedOutcome<std::expected<std::string, TolvekError>> outcome;
  };
  struct KeptCss {
    std::mutex mutex;
    std::optional<std::string> css;
    std::shared_ptr<Collection> collecting;  // the collection under way, if any
  };
  std::shared_ptr<KeptCss> kept_css_ = std::make_shared<KeptCss>();
};

/// The most names of the public folder a snapshot keeps; a folder holding more is looked at per
/// request instead, so that a snapshot stays small whatever the folder holds.
inline constexpr std::size_t kMaxPublicNames = 4096;

/// The names directly in `dir` (files, folders and links alike; none when it does not exist),
/// or null when it cannot be listed or holds more than `kMaxPublicNames`.
std::shared_ptr<const std::set<std::string, std::less<>>> public_folder_names(const std::filesystem::path& dir);

/// `given` when it is set, else the routes of `app_dir` discovered now: what a function that
/// may be handed a snapshot's routes matches against.
std::expected<std::shared_ptr<const RouteManifest>, TolvekError> given_or_discovered_routes(
    std::shared_ptr<const RouteManifest> given, const std::filesystem::path& app_dir);

/// How a server hears of changes to the application: the watcher's count of delivered rounds
/// and whether changes are still on their way (`RecursiveWatcher::delivered`, `pending`).
struct ChangeFeed {
  std::function<std::uint64_t()> delivered;
  std::function<bool()> pending;
};

/// False when $TOLVEK_SNAPSHOT is "0": every request then looks at the application afresh
/// (routes discovered, .env read and style sheets collected per request, the build's stamp
/// looked at per production request).
bool snapshots_enabled();

/// The current snapshot of one application, replaced as it changes. Requests take the pointer
/// (`current`) and hold no lock while they use it. Without a change feed (or with snapshots
/// switched off) every `current` call makes a new snapshot in development and, in production,
/// looks at the build's stamp as `BuildMemos::current` does. With a feed, `current` first asks
/// it whether anything changed since the snapshot was made, including changes the watcher has
/// not delivered yet, so that a request right after a save sees the save; only then is a new
/// snapshot made (in production from `BuildMemos::current`, which renews the memo when the
/// build or .env changed).
class AppSnapshots {
 public:
  /// Makes the first snapshot of `config` at once. `memos` is the production build's memos
  /// (null in development).
  AppSnapshots(ServerConfig config, std::shared_ptr<BuildMemos> memos);

  /// The snapshot a request works from.
  std::shared_ptr<const AppSnapshot> current();

  /// The snapshot made last, without asking about changes.
  std::shared_ptr<const AppSnapshot> latest() const { return snapshot_.load(); }

  /// Follows `feed` from now on. Called once, before the first request.
  void follow(ChangeFeed feed);

  /// Whether the followed feed has changes on their way (false without a feed): a snapshot made
  /// now would be replaced once they are delivered.
  bool changes_pending() const { return feed_ && feed_->pending(); }

 private:
  std::shared_ptr<const AppSnapshot> make(std::uint64_t changes_seen);

  ServerConfig config_;
  std::shared_ptr<BuildMemos> memos_;
  std::optional<ChangeFeed> feed_;
  std::atomic<std::shared_ptr<const AppSnapshot>> snapshot_;
  std::mutex making_;  // one new snapshot at a time; never held by a request past the making
  std::atomic<std::uint64_t> next_generation_{1};
};

/// Makes `snapshots` the source of the project's variables and generation for the renderers of
/// `context` (`latest_app_snapshot`).
void use_app_snapshots(boost::asio::execution_context& context, std::shared_ptr<AppSnapshots> snapshots);

/// The latest snapshot of the application `context` serves, or null when none was set.
std::shared_ptr<const AppSnapshot> latest_app_snapshot(boost::asio::execution_context& context);

}  // namespace tolvek
