/*
 * Turns a server phase into the health answer: 200 "ok" only while Serving, otherwise 503, with
 * cache-control no-store.
 */
#include "server/ops/health.hpp"

namespace tolvek {

HttpResponse health_response(ServerHealth::Phase phase) {
  HttpResponse response = phase == ServerHealth::Phase::Serving ? text_response(200, "ok")
                                                                 : text_response(503, "unavailable");
  response.headers.emplace_back("cache-control", "no-store");
  return response;
}

}  // namespace tolvek
