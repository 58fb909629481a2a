#include "server/endpoints/dev/dev_validation.hpp"

#include <sys/stat.h>
#include <time.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "graph/validation.hpp"

namespace tolvek {
namespace {

// What a path looks like on disk; a missing path has all fields zero.
struct Stamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified_ns = 0;

  bool operator==(const Stamp&) const = default;
};

// How long before the checks began a file must have been written for its stamp to prove that
// the checks saw it: file systems with coarse time stamps give one time to writes up to a
// couple of seconds apart.
constexpr std::int64_t kSettleNs = 2'000'000'000;

std::int64_t wall_clock_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

Stamp stamp_of(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return Stamp{};
  return Stamp{info.st_dev, info.st_ino, info.st_size,
               static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
}

// The error a request shows for `diagnostics`, nothing when there are none.
std::optional<TolvekError> findings_error(std::vector<Diagnostic> diagnostics) {
  if (diagnostics.empty()) return std::nullopt;
  if (diagnostics.size() == 1) return TolvekError(std::move(diagnostics.front()));
  std::string text;
  for (const Diagnostic& diagnostic : diagnostics) text += to_text(diagnostic) + "\n";
  return TolvekError::message(std::move(text));
}

}  // namespace

struct DevValidation::Findings {
  // The modules read and the folders holding them: an edit changes a file's stamp, and a file
  // created or removed (an import that now resolves) changes its folder's.
  std::vector<std::pair<std::string, Stamp>> stamps;
  std::optional<TolvekError> failure;

  bool current() const {
    for (const auto& [path, stamp] : stamps) {
      if (stamp_of(path) != stamp) return false;
    }
    return true;
  }
};

std::expected<void, TolvekError> DevValidation::check(const std::filesystem::path& root, const RouteEntry& route) {
  const std::string& key = route.file.native();
  std::shared_ptr<const Findings> kept;
  {
    const std::lock_guard guard(lock_);
    if (const auto found = pages_.find(key); found != pages_.end()) kept = found->second;
  }
  if (!kept || !kept->current()) {
    const std::int64_t started_ns = wall_clock_ns();
    auto validation = validate_route(root, route);
    auto findings = std::make_shared<Findings>();
    findings->failure = validation ? findings_error(std::move(validation->diagnostics)) : validation.error();
    std::set<std::string> paths{key, std::filesystem::path(key).parent_path().native()};
    if (validation) {
      for (const std::string& module : validation->modules) {
        paths.insert(module);
        paths.insert(std::filesystem::path(module).parent_path().native());
      }
    }
    bool settled = true;
    for (const std::string& path : paths) {
      const Stamp stamp = stamp_of(path);
      // A file written while the checks ran, or so shortly before that the file system's clock
      // cannot tell, may hold more than they read: such findings are used once, never kept.
      settled = settled && stamp.modified_ns < started_ns - kSettleNs;
      findings->stamps.emplace_back(path, stamp);
    }
    kept = findings;
    if (settled) {
      const std::lock_guard guard(lock_);
      if (pages_.size() >= kMaxPages) pages_.clear();
      pages_[key] = std::move(findings);
    }
  }
  if (kept->failure) return std::unexpected(*kept->failure);
  return {};
}

std::size_t DevValidation::size() const {
  const std::lock_guard guard(lock_);
  return pages_.size();
}

std::shared_ptr<DevValidation> make_dev_validation(const ServerConfig& config) {
  if (!config.is_dev) return nullptr;
  const char* setting = std::getenv("TOLVEK_DEV_VALIDATE");
  if (setting != nullptr && std::string_view(setting) == "0") return nullptr;
  return std::make_shared<DevValidation>();
}

}  // namespace tolvek
