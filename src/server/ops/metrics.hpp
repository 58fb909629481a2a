#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/http/http_message.hpp"

namespace tolvek {

/// Requests counted by route pattern and status, and one latency histogram, without a lock:
/// a request adds to atomic counters, and a new route pattern claims a slot of a fixed table by
/// compare-and-swap. Patterns past the table's 512 slots are counted under "other", so memory
/// stays bounded whatever the requests are.
class RequestCounters {
 public:
  static constexpr std::size_t kSlots = 512;
  /// Upper bounds of the latency histogram, in seconds.
  static constexpr std::array<double, 12> kBuckets{0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                   0.1,   0.25,   0.5,   1,    2.5,   10};

  RequestCounters();
  ~RequestCounters();
  RequestCounters(const RequestCounters&) = delete;
  RequestCounters& operator=(const RequestCounters&) = delete;

  /// Counts one answered request of `route` (a pattern such as "/blog/:slug") with `status`
  /// that took `elapsed`.
  void record(std::string_view route, unsigned status, std::chrono::nanoseconds elapsed);

  /// Appends the Prometheus text of the counters: tolvek_http_requests_total{route,status} and
  /// the histogram tolvek_http_request_duration_seconds.
  void write_prometheus(std::string& out) const;

 private:
  struct Slot;
  Slot& slot_for(std::string_view route);

  Slot* slots_;  // kSlots + 1, the last one for "other"
  std::array<std::atomic<std::uint64_t>, kBuckets.size() + 1> buckets_{};
  std::atomic<std::uint64_t> duration_ns_{0};
  std::atomic<std::uint64_t> count_{0};
};

/// The counters of the whole process that parts of the server add to as things happen.
struct ServerCounters {
  RequestCounters requests;
  std::atomic<std::uint64_t> page_cache_hits{0};
  std::atomic<std::uint64_t> rate_limit_refusals{0};
};

/// The process's counters.
ServerCounters& server_counters();

/// What a scrape reads from the running server besides the counters.
struct MetricsGauges {
  std::size_t workers = 0;        // the warm worker pool's size (0: off)
  std::size_t busy_workers = 0;   // workers running a job
  std::size_t queued_jobs = 0;    // jobs waiting for a worker
  std::size_t cached_pages = 0;   // documents kept by the page cache of the current build
  std::size_t cached_page_bytes = 0;
  std::size_t open_connections = 0;
  // Whether the action rate limit uses this instance's memory because Redis cannot be reached;
  // nothing when no Redis is configured.
  std::optional<bool> redis_fallback;
};

/// The whole metrics page in the Prometheus text format (version 0.0.4).
std::string prometheus_text(const ServerCounters& counters, const MetricsGauges& gauges);

/// Whether a metrics request may be answered: from a loopback peer whose request carries no
/// forwarding header (X-Forwarded-For, X-Real-IP, Forwarded), or with "authorization: Bearer
/// <token>" when `token` is not empty. Anyone else gets the 404 of an unknown path.
bool metrics_allowed(const HttpRequest& request, std::string_view token);

}  // namespace tolvek
