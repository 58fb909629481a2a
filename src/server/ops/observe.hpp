#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "server/app_state.hpp"
#include "server/http/async.hpp"
#include "server/http/http_message.hpp"

namespace tolvek {

/// The client of a request as the action rate limit names it: the forwarded address when the
/// peer is a trusted proxy (else "local" for a trusted peer that forwards nobody), the peer's
/// own address otherwise.
std::string request_client(const AppState& state, const HttpRequest& request);

/// A request the router has answered.
struct AnsweredRequest {
  std::string_view method;
  std::string_view path;    // without the query
  std::string_view client;  // `request_client`, needed only when an access log is written
  std::string_view route;   // the label the metrics count it under
  std::chrono::system_clock::time_point received;
  std::chrono::steady_clock::time_point started;
};

/// Counts the answer in the metrics and writes its access-log line when the state has a log.
void observe_answer(const AppState& state, const AnsweredRequest& request, const HttpResponse& response);

/// GET /__tolvek/metrics for a caller `metrics_allowed` admits: the Prometheus text of the
/// process's counters and of this server's pool, page cache and rate-limit store.
Async<HttpResponse> metrics_endpoint(std::shared_ptr<const AppState> state);

}  // namespace tolvek
