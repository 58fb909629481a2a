#include "server/serve.hpp"

#include <signal.h>

#include <atomic>
#include <thread>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "graph/routes.hpp"
#include "server/imported_folders.hpp"
#include "server/live/hot_reload.hpp"
#include "server/render/process_guardian.hpp"
#include "server/render/process_runner.hpp"
#include "server/render/renderer.hpp"
#include "server/render/renderer_pool.hpp"
#include "server/router.hpp"
#include "support/files.hpp"
#include "support/utf8.hpp"

namespace tolvek {
namespace {

// Folders the application imports from are watched too; TOLVEK_WATCH_IMPORTS=0 watches only
// the application, components, server and public folders.
bool watch_imported_folders() {
  const char* setting = std::getenv("TOLVEK_WATCH_IMPORTS");
  return setting == nullptr || std::string_view(setting) != "0";
}

// A read whose client left is cancelled with its renderer; TOLVEK_CANCEL_ON_DISCONNECT=0 lets
// it run to its end.
bool cancel_on_disconnect() {
  const char* setting = std::getenv("TOLVEK_CANCEL_ON_DISCONNECT");
  return setting == nullptr || std::string_view(setting) != "0";
}

// Ends what the renderers left behind once they are gone: each round kills the marked processes
// that came back to the server and reaps those already dead; a process killed while it forked
// may hand a child over late, hence a few short rounds.
void end_left_behind() {
  for (int round = 0; round < 50 && end_adopted_orphans() > 0; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  end_adopted_orphans();
}

// Development pages carry the hot-reload client of the runtime package, read once here: a
// missing or damaged package fails the start instead of every page.
std::expected<void, TolvekError> install_package_hmr_client(const ServerConfig& config) {
  const auto file = find_runtime_script(config.root, "hot-reload-client.js");
  if (!file) {
    std::error_code ec;
    const std::filesystem::path root = std::filesystem::absolute(config.root, ec);
    return std::unexpected(TolvekError::message(
        "The hot-reload client of the tolvek runtime (runtime/hot-reload-client.js) was not found in "
        "packages/tolvek under the working directory or in node_modules/tolvek under " +
        lossy_path(ec ? config.root : root) + "; install the tolvek package in the app, for example with: npm install tolvek"));
  }
  auto client = read_hmr_client(*file);
  if (!client) return std::unexpected(std::move(client.error()));
  install_hmr_client(std::move(*client));
  return {};
}

}  // namespace

std::expected<StartedServer, TolvekError> start_server(const ServerConfig& config,
                                                       HttpServerOptions options) {
  const auto started_at = std::chrono::steady_clock::now();
  options.cancel_on_disconnect = options.cancel_on_disconnect && cancel_on_disconnect();
  const auto logger = spdlog::get(kServerLogTarget);
  const auto deadline = child_deadline_setting();
  if (!deadline) return std::unexpected(TolvekError::message(deadline.error()));
  const auto concurrency = render_concurrency_setting();
  if (!concurrency) return std::unexpected(TolvekError::message(concurrency.error()));
  if (const auto memory = worker_memory_setting(); !memory) return std::unexpected(TolvekError::message(memory.error()));
  const auto manifest = discover_routes(config.app_dir);
  if (!manifest) return std::unexpected(manifest.error());
  if (logger) logger->info("discovered routes routes={}", manifest->routes.size());

  auto request_options = RequestOptions::from_environment();
  if (!request_options) return std::unexpected(request_options.error());
  StartedServer started;
  started.state = make_app_state(config, *request_options);
  if (config.is_dev) {
    auto paths = watch_paths(config);
    const auto imported = watch_imported_folders() ? imported_folders(config) : std::vector<std::filesystem::path>();
    paths.insert(paths.end(), imported.begin(), imported.end());
    // In a folder watched only because the application imports from it, only source files count.
    auto keep = [imported](const std::filesystem::path& path) {
      const bool in_imported = std::ranges::any_of(
          imported, [&path](const std::filesystem::path& folder) { return strip_path_prefix(path, folder).has_value(); });
      return !in_imported || is_source_file(path);
    };
    auto watcher = start_watcher(
        paths,
        [hmr = started.state->hmr, logger](std::string message) {
          if (logger) logger->debug("file change message={}", message);
          hmr->send(message);  // nobody listening: the message is dropped
        },
        imported.empty() ? PathFilter() : PathFilter(std::move(keep)),
        [hmr = started.state->hmr] { return hmr->longest_queue(); });
    if (!watcher) return std::unexpected(watcher.error());
    started.watcher = std::move(*watcher);
  }

  auto http = HttpServer::bind(config.host, config.port, make_router(started.state), options);
  if (!http) return std::unexpected(http.error());
  started.http = std::move(*http);
  limit_concurrent_processes(started.http->context(), *concurrency);
  if (logger) {
    logger->info("Tolvek server listening on http://{}", started.http->local_address());
    const auto ready = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_at);
    logger->info("ready in {} ms url=http://{}/", ready.count(), started.http->local_address());
  }
  return started;
}

std::expected<void, TolvekError> serve(const ServerConfig& config) {
  if (config.is_dev) {
    if (auto installed = install_package_hmr_client(config); !installed) return installed;
  }
  // The stop signals are blocked in every thread the server starts and taken by one waiting
  // thread, so that the renderers can be ended before the process goes.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // SIGCHLD too: the same thread ends what the renderers leave behind as it comes back to the
  // server, which is a child subreaper.
  sigset_t waited = stop_signals;
  sigaddset(&waited, SIGCHLD);
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &waited, &previous);
  // Before the first child: the guardian ends what the renderers start if the server is killed.
  start_process_guardian();
  become_child_subreaper();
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
      const int signal = sigtimedwait(&waited, nullptr, &tick);
      if (signal == SIGCHLD) {
        end_adopted_orphans();
      } else if (signal > 0) {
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
  end_left_behind();
  if (const int signal = received; signal != 0) {
    ::signal(signal, SIG_DFL);
    pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);
    ::raise(signal);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return result;
}

}  // namespace tolvek
