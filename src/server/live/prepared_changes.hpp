#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/error.hpp"
#include "server/app_snapshot.hpp"
#include "server/http/async.hpp"
#include "server/http/shared_outcome.hpp"
#include "server/live/broadcast.hpp"
#include "server/live/file_watcher.hpp"
#include "server/server_config.hpp"

namespace boost::asio {
class io_context;
}

namespace tolvek {

/// A hot-reload update built ahead: its script, or nullopt when no update of its sources builds
/// (the page then needs its whole bundle).
struct PreparedUpdate {
  std::optional<std::string> script;
};

/// Development: the work a save will be asked for, started as soon as the watcher hands the save
/// over, while its hot-reload message travels to the page and the page asks for what it needs.
/// A style sheet change starts the collection of the application's style sheet (the snapshot's,
/// which the page's style request then joins); a component change starts the update of the saved
/// modules, which the page's update request for exactly those files then takes. Nothing starts
/// while no page listens for hot reload, nor before `serve_on`.
class ChangePreparation : public std::enable_shared_from_this<ChangePreparation> {
 public:
  /// Builds the update of sources for the application of `config`: its script, nullopt when no
  /// update of them builds, or the error of the renderer (`render_client_update`).
  using UpdateBuilder = std::function<Async<std::expected<std::optional<std::string>, TolvekError>>(
      ServerConfig config, std::vector<std::filesystem::path> sources)>;

  ChangePreparation(ServerConfig config, std::shared_ptr<AppSnapshots> snapshots, std::shared_ptr<Broadcast> listeners,
                    UpdateBuilder build = {});

  /// Starts the preparations on `context` from now on. Called once the server is bound; the
  /// context outlives the watcher that calls `changed`.
  void serve_on(boost::asio::io_context& context);

  /// Told of every change that brings a hot-reload message, with the message's type
  /// (`hmr_message_type`), on the watcher's thread before the message goes out.
  void changed(const FileEvent& event, std::string_view type);

  /// The update of exactly `sources` (from `hot_update_sources`) prepared after the change the
  /// snapshot `changes_seen` counts last, awaited while it is built; nullopt when none was
  /// prepared for them then, or its build failed (the request then does as it would have).
  Async<std::optional<PreparedUpdate>> update(const std::vector<std::filesystem::path>& sources,
                                              std::uint64_t changes_seen);

  /// The most preparations of updates kept at once: one per saved set of files, the latest.
  static constexpr std::size_t kKeptUpdates = 8;
  /// The most updates built ahead at once; past them (a checkout that rewrites many files) the
  /// pages' requests build what they ask for, as they would without preparation.
  static constexpr int kUpdatesBuilding = 2;

 private:
  struct Prepared {
    std::uint64_t changes_seen = 0;
    PreparedUpdate update;
  };
  struct Entry {
    std::string key;
    // nullopt: the preparation failed.
    SharedOutcome<std::optional<Prepared>> outcome;
  };

  static Async<void> prepare_update(std::shared_ptr<ChangePreparation> self, std::vector<std::filesystem::path> sources,
                                    std::shared_ptr<Entry> entry);
  static Async<void> prepare_styles(std::shared_ptr<AppSnapshots> snapshots);

  ServerConfig config_;
  UpdateBuilder build_;
  std::atomic<int> building_{0};
  std::shared_ptr<AppSnapshots> snapshots_;
  std::shared_ptr<Broadcast> listeners_;
  std::atomic<boost::asio::io_context*> context_{nullptr};
  std::mutex mutex_;
  std::deque<std::shared_ptr<Entry>> updates_;  // oldest first
};

}  // namespace tolvek
