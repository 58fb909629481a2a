#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tolvek {

/// One file-system change as the platform reports it: the absolute paths it concerns (a rename
/// may name both ends; a lost-events notice names none).
struct FileEvent {
  std::vector<std::filesystem::path> paths;
};

/// Receives each event, or the text of a run-time watcher error, on the watcher's own thread.
/// Calls never overlap.
using FileEventHandler = std::function<void(const FileEvent* event, const std::string* error)>;

/// A recursive file-system watcher. Each platform provides one backend (inotify on Linux); the
/// hot-reload code only sees this interface. Watching stops when the object is destroyed.
class RecursiveWatcher {
 public:
  virtual ~RecursiveWatcher() = default;
  /// Watches `root` and every directory below it, including directories created later.
  /// Fails with the platform's error text.
  virtual std::expected<void, std::string> watch(const std::filesystem::path& root) = 0;
  /// Watches `root` itself but none of the directories it holds now: changes directly in it are
  /// reported, and a directory created in it or moved into it later is watched with everything
  /// below it (the files found there reported), unless `wanted` refuses its name. Fails with
  /// the platform's error text.
  virtual std::expected<void, std::string> watch_new_folders(const std::filesystem::path& root,
                                                             std::function<bool(std::string_view)> wanted) = 0;
  /// How many rounds of events the watcher has handed to its handler so far, counted once the
  /// handler has returned. Safe to call from any thread.
  virtual std::uint64_t delivered() const = 0;
  /// True while changes wait to be handed over: in the platform's queue, or read and being
  /// gathered. A caller that finds this false and then `delivered()` unchanged knows that no
  /// change made before its call is still on its way. Safe to call from any thread.
  virtual bool pending() const = 0;
};

/// Creates this platform's watcher, delivering to `handler`. Fails with the platform's error text.
std::expected<std::unique_ptr<RecursiveWatcher>, std::string> create_platform_watcher(
    FileEventHandler handler);

}  // namespace tolvek
