#include "server/live/prepared_changes.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>

#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/node/client_bundle.hpp"
#include "server/node/renderer_pool.hpp"

namespace tolvek {
namespace {

namespace fs = std::filesystem;

// One key for a set of files, whatever their order.
std::string key_of(std::vector<fs::path> sources) {
  std::ranges::sort(sources);
  std::string key;
  for (const fs::path& source : sources) key += source.native() + '\n';
  return key;
}

// Waits (at most about 20 ms) until the watcher has counted the change it is delivering, so
// that the snapshot taken next is the one the page's request will see, not one replaced at once.
Async<void> settled(const AppSnapshots& snapshots) {
  for (int round = 0; round < 100 && snapshots.changes_pending(); ++round) {
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, std::chrono::microseconds(200));
    co_await pause.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace

ChangePreparation::ChangePreparation(ServerConfig config, std::shared_ptr<AppSnapshots> snapshots,
                                     std::shared_ptr<Broadcast> listeners, UpdateBuilder build)
    : config_(std::move(config)),
      build_(build ? std::move(build) : UpdateBuilder(render_client_update)),
      snapshots_(std::move(snapshots)),
      listeners_(std::move(listeners)) {}

void ChangePreparation::serve_on(boost::asio::io_context& context) { context_.store(&context); }

void ChangePreparation::changed(const FileEvent& event, std::string_view type) {
  boost::asio::io_context* const context = context_.load();
  if (context == nullptr || listeners_->receiver_count() == 0) return;
  if (type == "css-update") {
    boost::asio::co_spawn(*context, prepare_styles(snapshots_), boost::asio::detached);
    return;
  }
  // Only a warm worker builds an update for no page in particular; a renderer run as a process
  // of its own (no workers, or a replaced renderer) leaves it to the page's request.
  if (type != "component-update" || worker_count(*context) == 0 || std::getenv("TOLVEK_SSR_RENDERER") != nullptr) {
    return;
  }
  // The files the page's request will name, checked as that request's are.
  std::string text;
  for (const fs::path& path : event.paths) text += path.native() + '\n';
  if (!text.empty()) text.pop_back();
  std::vector<fs::path> sources = hot_update_sources(config_.root, text);
  auto entry = std::make_shared<Entry>();
  entry->key = key_of(sources);
  std::lock_guard lock(mutex_);
  // What was prepared for these files before is out of date now, whether or not this save gets
  // a preparation of its own.
  std::erase_if(updates_, [&entry](const auto& kept) { return kept->key == entry->key; });
  if (sources.empty() || building_.load() >= kUpdatesBuilding) return;
  if (updates_.size() == kKeptUpdates) updates_.pop_front();
  updates_.push_back(entry);
  ++building_;
  boost::asio::co_spawn(*context, prepare_update(shared_from_this(), std::move(sources), entry), boost::asio::detached);
}

Async<std::optional<PreparedUpdate>> ChangePreparation::update(const std::vector<fs::path>& sources,
                                                               std::uint64_t changes_seen) {
  const std::string key = key_of(sources);
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard lock(mutex_);
    const auto found = std::ranges::find_if(updates_, [&key](const auto& kept) { return kept->key == key; });
    if (found != updates_.end()) entry = *found;
  }
  if (!entry) co_return std::nullopt;
  const bool ready = entry->outcome.peek().has_value();
  auto outcome = co_await entry->outcome.wait();
  // A later change (of any file) since the preparation leaves it aside: the request builds what
  // the application is now.
  const bool usable = outcome && *outcome && (*outcome)->changes_seen == changes_seen;
  if (auto log = spdlog::get(kServerLogTarget)) {
    log->debug("prepared update {} ready={} changes_seen={}/{}", usable ? "taken" : "left aside", ready,
               outcome && *outcome ? (*outcome)->changes_seen : 0, changes_seen);
  }
  if (!usable) co_return std::nullopt;
  co_return std::move((*outcome)->update);
}

Async<void> ChangePreparation::prepare_update(std::shared_ptr<ChangePreparation> self, std::vector<fs::path> sources,
                                              std::shared_ptr<Entry> entry) {
  // Whatever happens, the requests waiting for it hear of it.
  std::optional<Prepared> prepared;
  try {
    co_await settled(*self->snapshots_);
    const std::uint64_t changes_seen = self->snapshots_->current()->changes_seen;
    auto built = co_await self->build_(self->config_, std::move(sources));
    if (built) prepared = Prepared{changes_seen, PreparedUpdate{std::move(*built)}};
  } catch (const std::exception&) {
    prepared.reset();
  }
  --self->building_;
  entry->outcome.set(std::move(prepared));
}

Async<void> ChangePreparation::prepare_styles(std::shared_ptr<AppSnapshots> snapshots) {
  try {
    co_await settled(*snapshots);
    // The collection belongs to the snapshot: the page's request joins it, or takes what it kept.
    (void)co_await snapshots->current()->css();
  } catch (const std::exception&) {
    // Nothing is lost: the page's request collects the style sheet itself.
  }
}

}  // namespace tolvek
