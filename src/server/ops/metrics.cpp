/*
 * Keeps the process's request counters and renders them, with the gauges a scrape passes in, as a
 * Prometheus text page. RequestCounters::record finds a route's slot in a fixed open-addressed
 * table by hash and compare-and-swap, counts the status under a listed status or its class, and
 * adds the latency to a histogram. write_prometheus reads these with relaxed loads, and
 * metrics_allowed decides whether a request may see the page.
 */
#include "server/ops/metrics.hpp"

#include <algorithm>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "server/guard/action_checks.hpp"

namespace tolvek {
namespace {

// The statuses counted one by one; any other is counted under its class ("2xx" ... "9xx").
constexpr std::array<unsigned, 30> kStatuses{200, 201, 202, 204, 206, 301, 302, 303, 304, 307,
                                             308, 400, 401, 403, 404, 405, 406, 409, 410, 413,
                                             415, 422, 426, 429, 431, 500, 501, 502, 503, 504};
// Indexes 0 to 29 are the listed statuses and 30 to 38 the classes 1xx to 9xx, giving 39 counters
// per slot.
constexpr std::size_t kStatusClasses = 9;  // 1xx to 9xx
constexpr std::size_t kStatusIndexes = kStatuses.size() + kStatusClasses;

std::size_t status_index(unsigned status) {
  if (const auto found = std::ranges::find(kStatuses, status); found != kStatuses.end()) {
    return static_cast<std::size_t>(found - kStatuses.begin());
  }
  // 418 is not listed, so its class 4 gives index 30 + 4 - 1 = 33, labelled "4xx"; 0 is clamped
  // into 1xx and anything from 1000 up into 9xx.
  const unsigned status_class = std::clamp(status / 100, 1u, 9u);
  return kStatuses.size() + status_class - 1;
}

std::string status_label(std::size_t index) {
  if (index < kStatuses.size()) return std::to_string(kStatuses[index]);
  return std::to_string(index - kStatuses.size() + 1) + "xx";
}

// A label value with backslash, double quote and line feed escaped, as the text format asks.
std::string label_value(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '\\' || c == '"') {
      out.push_back('\\');
      out.push_back(c);
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

constexpr auto relaxed = std::memory_order_relaxed;

}  // namespace

// hash marks a claim and ready marks that route is written, so route is read only after ready is
// seen true.
struct RequestCounters::Slot {
  std::atomic<std::size_t> hash{0};  // 0: free
  std::atomic<bool> ready{false};    // `route` is written
  std::string route;
  std::array<std::atomic<std::uint64_t>, kStatusIndexes> by_status{};
};

// The "other" slot sits at index kSlots, which the modulo probe never reaches, so its hash of 1
// never meets a claim; it is ready from the start.
RequestCounters::RequestCounters() : slots_(new Slot[kSlots + 1]) {
  slots_[kSlots].route = "other";
  slots_[kSlots].hash = 1;
  slots_[kSlots].ready = true;
}

RequestCounters::~RequestCounters() { delete[] slots_; }

RequestCounters::Slot& RequestCounters::slot_for(std::string_view route) {
  const std::size_t hash = std::hash<std::string_view>{}(route) | 1;  // never 0, the free mark
  // Linear probing from the route's hash for at most kSlots steps, so a full table ends in the
  // "other" slot instead of looping.
  for (std::size_t probe = 0; probe < kSlots; ++probe) {
    Slot& slot = slots_[(hash + probe) % kSlots];
    std::size_t seen = slot.hash.load(std::memory_order_acquire);
    if (seen == 0) {
      if (slot.hash.compare_exchange_strong(seen, hash, std::memory_order_acq_rel)) {
        slot.route = std::string(route);
        slot.ready.store(true, std::memory_order_release);
        return slot;
      }
      // Another thread claimed the slot meanwhile: `seen` is now its hash.
    }
    // A slot claimed under another hash belongs to another route, so probing moves on.
    if (seen != hash) continue;
    // The claiming thread writes the pattern right after its swap; wait for it to be readable.
    while (!slot.ready.load(std::memory_order_acquire)) std::this_thread::yield();
    // Equal hashes can still be different routes; on a mismatch probing continues.
    if (slot.route == route) return slot;
  }
  return slots_[kSlots];
}

void RequestCounters::record(std::string_view route, unsigned status, std::chrono::nanoseconds elapsed) {
  slot_for(route).by_status[status_index(status)].fetch_add(1, relaxed);
  const double seconds = std::chrono::duration<double>(elapsed).count();
  // lower_bound picks the first bound not below the time, so exactly 0.001 s counts under
  // le="0.001"; 12 s passes every bound and lands in the extra last bucket, seen only in +Inf.
  const auto bucket = std::ranges::lower_bound(kBuckets, seconds) - kBuckets.begin();
  buckets_[static_cast<std::size_t>(bucket)].fetch_add(1, relaxed);
  // A negative elapsed adds 0 to the sum, so the unsigned total never wraps.
  duration_ns_.fetch_add(static_cast<std::uint64_t>(std::max<std::int64_t>(0, elapsed.count())), relaxed);
  count_.fetch_add(1, relaxed);
}

void RequestCounters::write_prometheus(std::string& out) const {
  out += "# HELP tolvek_http_requests_total Requests answered, by route pattern and status.\n";
  out += "# TYPE tolvek_http_requests_total counter\n";
  for (std::size_t i = 0; i <= kSlots; ++i) {
    const Slot& slot = slots_[i];
    // A slot claimed but not yet named is skipped; relaxed loads mean a scrape may see a request
    // in one series but not yet in another.
    if (!slot.ready.load(std::memory_order_acquire)) continue;
    for (std::size_t status = 0; status < kStatusIndexes; ++status) {
      const std::uint64_t count = slot.by_status[status].load(relaxed);
      if (count == 0) continue;
      out += fmt::format("tolvek_http_requests_total{{route=\"{}\",status=\"{}\"}} {}\n", label_value(slot.route),
                         status_label(status), count);
    }
  }
  out += "# HELP tolvek_http_request_duration_seconds Time from a request's head to its answer.\n";
  out += "# TYPE tolvek_http_request_duration_seconds histogram\n";
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < kBuckets.size(); ++i) {
    // Buckets are cumulative: with 3 requests under 1 ms and 2 between 1 and 2.5 ms, the first two
    // lines show 3 and 5.
    cumulative += buckets_[i].load(relaxed);
    out += fmt::format("tolvek_http_request_duration_seconds_bucket{{le=\"{}\"}} {}\n", kBuckets[i], cumulative);
  }
  cumulative += buckets_[kBuckets.size()].load(relaxed);
  out += fmt::format("tolvek_http_request_duration_seconds_bucket{{le=\"+Inf\"}} {}\n", cumulative);
  out += fmt::format("tolvek_http_request_duration_seconds_sum {}\n",
                     static_cast<double>(duration_ns_.load(relaxed)) / 1e9);
  out += fmt::format("tolvek_http_request_duration_seconds_count {}\n", count_.load(relaxed));
}

ServerCounters& server_counters() {
  // A function-local static, built on the first call and shared by every thread after it.
  static ServerCounters counters;
  return counters;
}

std::string prometheus_text(const ServerCounters& counters, const MetricsGauges& gauges) {
  std::string out;
  counters.requests.write_prometheus(out);
  const auto metric = [&out](std::string_view name, std::string_view type, std::string_view help, auto value) {
    out += fmt::format("# HELP {} {}\n# TYPE {} {}\n{} {}\n", name, help, name, type, name, value);
  };
  metric("tolvek_render_workers", "gauge", "Warm renderer workers the pool runs at most (0: off).", gauges.workers);
  metric("tolvek_render_workers_busy", "gauge", "Warm renderer workers running a job.", gauges.busy_workers);
  metric("tolvek_render_queue_length", "gauge", "Renderer jobs waiting for a worker.", gauges.queued_jobs);
  metric("tolvek_page_cache_hits_total", "counter", "Pages answered from the page cache.",
         counters.page_cache_hits.load(relaxed));
  metric("tolvek_page_cache_pages", "gauge", "Documents the page cache holds.", gauges.cached_pages);
  metric("tolvek_page_cache_bytes", "gauge", "Bytes of the documents the page cache holds.", gauges.cached_page_bytes);
  metric("tolvek_action_rate_limited_total", "counter", "Action calls refused by the rate limit.",
         counters.rate_limit_refusals.load(relaxed));
  metric("tolvek_open_connections", "gauge", "Open client connections.", gauges.open_connections);
  // The Redis line appears only when redis_fallback holds a value, so a server without Redis omits
  // the metric.
  if (gauges.redis_fallback) {
    metric("tolvek_rate_limit_redis_fallback", "gauge",
           "1 while the rate limit uses this instance's memory because Redis cannot be reached.",
           *gauges.redis_fallback ? 1 : 0);
  }
  return out;
}

bool metrics_allowed(const HttpRequest& request, std::string_view token) {
  // An empty token turns bearer access off and leaves only the peer check below.
  if (!token.empty()) {
    if (const auto authorization = request.header("authorization")) {
      constexpr std::string_view kBearer = "Bearer ";
      // The length check comes first, so the byte loop never reads past either string; the prefix
      // goes through equals_ascii_case.
      if (authorization->size() == kBearer.size() + token.size() &&
          equals_ascii_case(authorization->substr(0, kBearer.size()), kBearer)) {
        // Every byte is compared, so the time taken does not tell how much of a guess was right.
        unsigned char difference = 0;
        for (std::size_t i = 0; i < token.size(); ++i) {
          difference |= static_cast<unsigned char>((*authorization)[kBearer.size() + i] ^ token[i]);
        }
        if (difference == 0) return true;
      }
    }
  }
  // A loopback peer that forwards nobody: a proxy on the same machine makes every outside
  // client a loopback peer, but names it in a forwarding header.
  for (const std::string_view name : {"x-forwarded-for", "x-real-ip", "forwarded"}) {
    // Without a matching bearer token, any forwarding header refuses the request, even from a peer
    // that would be trusted.
    if (request.header(name)) return false;
  }
  // An empty remote address is refused before TrustedProxies is asked.
  return !request.remote_address.empty() && TrustedProxies().trusts(request.remote_address);
}

}  // namespace tolvek
