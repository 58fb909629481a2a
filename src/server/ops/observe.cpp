// GCC 12 mistakes the frame allocator of Asio coroutines for a new/free mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "server/ops/observe.hpp"

#include <boost/asio/execution_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "server/ops/metrics.hpp"
#include "server/node/renderer_pool.hpp"

namespace tolvek {

std::string request_client(const AppState& state, const HttpRequest& request) {
  // The key of an action with an empty path and name is "{client}::": the limiter's own rule
  // decides, so the log can never name a client other than the one the limit counts.
  std::string key = action_rate_limit_key(request.headers, "", "", request.remote_address, state.trusted_proxies);
  key.resize(key.size() - 2);
  return key;
}

void observe_answer(const AppState& state, const AnsweredRequest& request, const HttpResponse& response) {
  const auto elapsed = std::chrono::steady_clock::now() - request.started;
  server_counters().requests.record(request.route, response.status, elapsed);
  if (const auto& log = state.ops->access_log) {
    const bool bodiless = request.method == "HEAD" || response.status / 100 == 1 || response.status == 204 ||
                          response.status == 304;
    const std::uint64_t bytes = bodiless ? 0 : response.file ? response.file->size : response.body.size();
    log->record(AccessLogEntry{request.received, request.method, request.path, response.status, bytes,
                               std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed), request.client});
  }
}

Async<HttpResponse> metrics_endpoint(std::shared_ptr<const AppState> state) {
  auto& context = boost::asio::query(co_await boost::asio::this_coro::executor, boost::asio::execution::context);
  MetricsGauges gauges;
  gauges.workers = worker_count(context);
  const WorkerPoolStats pool = worker_pool_stats(context);
  gauges.busy_workers = pool.busy;
  gauges.queued_jobs = pool.waiting;
  if (state->build_memos) {
    if (const auto memo = state->build_memos->last()) {
      std::tie(gauges.cached_pages, gauges.cached_page_bytes) = memo->page_usage();
    }
  }
  if (state->ops->open_connections) gauges.open_connections = state->ops->open_connections();
  gauges.redis_fallback = state->rate_limit->falling_back();
  HttpResponse response{200, {}, prometheus_text(server_counters(), gauges)};
  response.headers.emplace_back("content-type", "text/plain; version=0.0.4; charset=utf-8");
  response.headers.emplace_back("cache-control", "no-store");
  co_return response;
}

}  // namespace tolvek
