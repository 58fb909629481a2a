// The Linux backend of RecursiveWatcher: one inotify instance, one watch per directory, a thread
// that turns kernel events into FileEvents.
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "server/live/file_watcher.hpp"
#include "support/unique_fd.hpp"

namespace tolvek {
namespace {

namespace fs = std::filesystem;

// Write-and-close rather than every write: a single save then reports once, not once per write
// call, the way other platforms coalesce a save into one event.
constexpr std::uint32_t kMask = IN_CREATE | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF |
                                IN_ONLYDIR;

std::string errno_text(int error) { return std::strerror(error); }

std::string add_watch_error(int error) {
  if (error == ENOSPC) return "the inotify watch limit is reached; raise fs.inotify.max_user_watches";
  return errno_text(error);
}

class InotifyWatcher final : public RecursiveWatcher {
 public:
  InotifyWatcher(UniqueFd inotify_fd, UniqueFd wake_fd, FileEventHandler handler)
      : fd_owner_(std::move(inotify_fd)),
        wake_owner_(std::move(wake_fd)),
        fd_(fd_owner_.get()),
        wake_fd_(wake_owner_.get()),
        handler_(std::move(handler)) {
    thread_ = std::thread([this] { run(); });
  }

  ~InotifyWatcher() override {
    const std::uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof one);
    thread_.join();
  }

  std::expected<void, std::string> watch(const fs::path& root) override {
    std::error_code ec;
    fs::path absolute = fs::weakly_canonical(fs::absolute(root, ec), ec);
    if (ec) absolute = root;
    std::lock_guard lock(mutex_);
    roots_.insert(absolute);
    std::vector<fs::path> ignored;
    return add_tree(absolute, /*follow=*/true, ignored);
  }

  std::expected<void, std::string> watch_new_folders(const fs::path& root,
                                                     std::function<bool(std::string_view)> wanted) override {
    std::error_code ec;
    fs::path absolute = fs::weakly_canonical(fs::absolute(root, ec), ec);
    if (ec) absolute = root;
    std::lock_guard lock(mutex_);
    const int wd = inotify_add_watch(fd_, absolute.c_str(), kMask);
    if (wd < 0) return std::unexpected(add_watch_error(errno));
    // A root already watched with its tree stays so.
    if (!dirs_.contains(wd)) {
      dirs_[wd] = absolute;
      shallow_[wd] = std::move(wanted);
    }
    return {};
  }

  std::uint64_t delivered() const override { return delivered_.load(); }

  bool pending() const override {
    // The queue is looked at before the flag: the thread raises the flag before it reads the
    // queue, and lowers it only after counting the round it delivered.
    int queued = 0;
    if (ioctl(fd_, FIONREAD, &queued) == 0 && queued > 0) return true;
    return gathering_.load();
  }

 private:
  // Watches `dir` and the directories below it. The watch is added before the listing is read,
  // so a file created meanwhile is either listed or reported by the watch. Files found are
  // appended to `found` (the caller reports them when the directory is new). Needs `mutex_`.
  std::expected<void, std::string> add_tree(const fs::path& dir, bool follow,
                                            std::vector<fs::path>& found) {
    const int wd =
        inotify_add_watch(fd_, dir.c_str(), kMask | (follow ? 0u : std::uint32_t{IN_DONT_FOLLOW}));
    if (wd < 0) return std::unexpected(add_watch_error(errno));
    dirs_[wd] = dir;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path child = it->path();
      found.push_back(child);
      std::error_code type_ec;
      if (it->is_symlink(type_ec) || !it->is_directory(type_ec)) continue;
      auto nested = add_tree(child, /*follow=*/false, found);
      // A directory that vanished while being listed is not an error.
      if (!nested && fs::exists(child, type_ec)) return nested;
    }
    return {};
  }

  // Drops the watches of `dir` and everything below it (it was moved away).
  void forget_tree(const fs::path& dir) {
    const std::string prefix = dir.native() + "/";
    for (auto it = dirs_.begin(); it != dirs_.end();) {
      if (it->second == dir || it->second.native().starts_with(prefix)) {
        inotify_rm_watch(fd_, it->first);
        shallow_.erase(it->first);
        it = dirs_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void run() {
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        report_error(errno_text(errno));
        return;
      }
      if (fds[1].revents != 0) return;
      gathering_.store(true);
      // A save is often several kernel events (create, then close after writing) that arrive
      // in separate reads; gathering until the queue stays quiet for a moment, at most a few
      // milliseconds, reports such a burst once per path. A round of files written in place
      // alone (the common save: one close after writing) waits a quarter of a millisecond, enough
      // for what the same writer does right after (setting the file's mode), instead of two, and
      // reaches the page that much sooner; anything that creates, renames or deletes (a save
      // through a temporary file, a checkout) waits as long as ever.
      std::vector<FileEvent> events;
      std::set<fs::path> seen;
      bool in_place = true;  // nothing but files written or changed in place so far
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(12);
      for (;;) {
        const ssize_t n = read(fd_, buffer, sizeof buffer);
        if (n < 0 && errno != EINTR && errno != EAGAIN) {
          report_error(errno_text(errno));
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          break;
        }
        if (n > 0) handle_batch(buffer, static_cast<std::size_t>(n), events, seen, in_place);
        pollfd more{fd_, POLLIN, 0};
        const timespec quiet = in_place ? timespec{0, 250'000} : timespec{0, 2'000'000};
        if (std::chrono::steady_clock::now() >= deadline || ppoll(&more, 1, &quiet, nullptr) <= 0) break;
      }
      deliver(events);
      delivered_.fetch_add(1);
      gathering_.store(false);
    }
  }

  // Turns one read's worth of kernel events into events to deliver, one per path in first-seen
  // order, appending to `out`; `seen` holds the paths already in it. `in_place` is cleared by
  // an event that creates, renames or deletes (a file or folder).
  void handle_batch(const char* buffer, std::size_t size, std::vector<FileEvent>& out,
                    std::set<fs::path>& seen, bool& in_place) {
    auto add = [&](const fs::path& path) {
      if (seen.insert(path).second) out.push_back(FileEvent{{path}});
    };
    std::lock_guard lock(mutex_);
    for (std::size_t offset = 0; offset < size;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
      offset += sizeof(inotify_event) + event->len;
      if (event->mask & IN_Q_OVERFLOW) {
        out.push_back(FileEvent{});  // events were lost: only a full reload is safe
        continue;
      }
      const auto dir = dirs_.find(event->wd);
      if (event->mask & IN_IGNORED) {
        if (dir != dirs_.end()) dirs_.erase(dir);
        shallow_.erase(event->wd);
        continue;
      }
      if (dir == dirs_.end()) continue;
      if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
        // The parent's watch reports the same change, except for a watched root.
        if (roots_.contains(dir->second)) add(dir->second);
        in_place = false;
        continue;
      }
      const fs::path path = event->len > 0 ? dir->second / event->name : dir->second;
      add(path);
      if ((event->mask & (IN_ISDIR | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO)) != 0) {
        in_place = false;
      }
      if (!(event->mask & IN_ISDIR)) continue;
      if (event->mask & IN_MOVED_FROM) forget_tree(path);
      const auto shallow = shallow_.find(event->wd);
      if (event->mask & (IN_CREATE | IN_MOVED_TO) &&
          (shallow == shallow_.end() || !shallow->second || shallow->second(path.filename().native()))) {
        std::vector<fs::path> found;
        if (auto added = add_tree(path, /*follow=*/false, found); !added) {
          std::error_code ec;
          if (fs::exists(path, ec)) pending_errors_.push_back("Failed to watch " + path.string() + ": " + added.error());
        }
        for (const fs::path& file : found) add(file);
      }
    }
  }

  void deliver(const std::vector<FileEvent>& events) {
    std::vector<std::string> errors;
    {
      std::lock_guard lock(mutex_);
      errors.swap(pending_errors_);
    }
    for (const std::string& error : errors) handler_(nullptr, &error);
    for (const FileEvent& event : events) handler_(&event, nullptr);
  }

  void report_error(const std::string& error) { handler_(nullptr, &error); }

  UniqueFd fd_owner_;
  UniqueFd wake_owner_;
  int fd_;
  int wake_fd_;
  FileEventHandler handler_;
  std::mutex mutex_;  // guards the watch table between `watch` and the watcher thread
  std::unordered_map<int, fs::path> dirs_;
  std::set<fs::path> roots_;
  // Watches of `watch_new_folders` roots, by descriptor, with the names of new folders wanted.
  std::unordered_map<int, std::function<bool(std::string_view)>> shallow_;
  std::vector<std::string> pending_errors_;
  std::atomic<std::uint64_t> delivered_{0};
  std::atomic<bool> gathering_{false};  // events read from the queue and not yet delivered
  std::thread thread_;
};

}  // namespace

std::expected<std::unique_ptr<RecursiveWatcher>, std::string> create_platform_watcher(
    FileEventHandler handler) {
  UniqueFd fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd) return std::unexpected(errno_text(errno));
  UniqueFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return std::unexpected(errno_text(errno));
  return std::make_unique<InotifyWatcher>(std::move(fd), std::move(wake), std::move(handler));
}

}  // namespace tolvek
