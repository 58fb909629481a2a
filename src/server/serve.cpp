#include "server/serve.hpp"

#include <signal.h>

#include <atomic>
#include <thread>

#include <spdlog/spdlog.h>

#include "graph/routes.hpp"
#include "server/live/hot_reload.hpp"
#include "server/render/process_runner.hpp"
#include "server/router.hpp"

namespace tolvek {

std::expected<StartedServer, TolvekError> start_server(const ServerConfig& config,
                                                       HttpServerOptions options) {
  const auto logger = spdlog::get(kServerLogTarget);
  const auto deadline = child_deadline_setting();
  if (!deadline) return std::unexpected(TolvekError::message(deadline.error()));
  const auto concurrency = render_concurrency_setting();
  if (!concurrency) return std::unexpected(TolvekError::message(concurrency.error()));
  const auto manifest = discover_routes(config.app_dir);
  if (!manifest) return std::unexpected(manifest.error());
  if (logger) logger->info("discovered routes routes={}", manifest->routes.size());

  StartedServer started;
  started.state = make_app_state(config);
  if (config.is_dev) {
    auto watcher = start_watcher(watch_paths(config), [hmr = started.state->hmr](std::string message) {
      hmr->send(message);  // nobody listening: the message is dropped
    });
    if (!watcher) return std::unexpected(watcher.error());
    started.watcher = std::move(*watcher);
  }

  auto http = HttpServer::bind(config.host, config.port, make_router(started.state), options);
  if (!http) return std::unexpected(http.error());
  started.http = std::move(*http);
  limit_concurrent_processes(started.http->context(), *concurrency);
  if (logger) logger->info("Tolvek server listening on http://{}", started.http->local_address());
  return started;
}

std::expected<void, TolvekError> serve(const ServerConfig& config) {
  // The stop signals are blocked in every thread the server starts and taken by one waiting
  // thread, so that the renderers can be ended before the process goes.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &stop_signals, &previous);
  auto started = start_server(config);
  if (!started) {
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return std::unexpected(started.error());
  }
  std::atomic<bool> serving = true;
  std::atomic<int> received = 0;
  std::thread signal_waiter([&] {
    const timespec tick{0, 200'000'000};
    while (serving) {
      if (const int signal = sigtimedwait(&stop_signals, nullptr, &tick); signal > 0) {
        received = signal;
        kill_all_child_processes();
        started->http->stop();
        return;
      }
    }
  });
  auto result = started->http->run();
  serving = false;
  signal_waiter.join();
  // Watcher first, then the listener; destroying the I/O context reaps every child it owned.
  started->watcher.reset();
  started->http.reset();
  if (const int signal = received; signal != 0) {
    ::signal(signal, SIG_DFL);
    pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);
    ::raise(signal);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return result;
}

}  // namespace tolvek
