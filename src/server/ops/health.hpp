#pragma once

#include <atomic>

#include "server/http/http_message.hpp"

namespace tolvek {

/// Whether the server can take requests, as a load balancer asks it at GET /__tolvek/health.
/// A server starts in `Starting`; `serve` moves it to `Serving` once its routes are known and a
/// warm renderer has started (at once when renderers run as processes of their own), and to
/// `Draining` when a stop signal begins a graceful stop.
class ServerHealth {
 public:
  enum class Phase { Starting, Serving, Draining };

  Phase phase() const { return phase_.load(std::memory_order_acquire); }
  void set_phase(Phase phase) { phase_.store(phase, std::memory_order_release); }

 private:
  std::atomic<Phase> phase_{Phase::Starting};
};

/// The health answer: 200 "ok" while serving, 503 "unavailable" while starting or draining;
/// plain text, never stored by caches, nothing else about the server.
HttpResponse health_response(ServerHealth::Phase phase);

}  // namespace tolvek
