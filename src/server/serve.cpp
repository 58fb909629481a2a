// GCC 12 mistakes the frame allocator of Asio coroutines for a new/free mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "server/serve.hpp"

#include <signal.h>

#include <atomic>
#include <thread>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "graph/routes.hpp"
#include "server/base_path.hpp"
#include "server/live/imported_folders.hpp"
#include "server/live/hot_reload.hpp"
#include "server/ops/shutdown.hpp"
#include "server/page/css.hpp"
#include "server/process/process_guardian.hpp"
#include "server/process/process_runner.hpp"
#include "server/node/renderer.hpp"
#include "server/node/renderer_pool.hpp"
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

// With Tailwind CSS the styles follow the classes scripts use, so a changed component also
// refreshes them; TOLVEK_HMR_TAILWIND=0 sends the component update alone.
bool restyle_scripts() {
  const char* setting = std::getenv("TOLVEK_HMR_TAILWIND");
  return setting == nullptr || std::string_view(setting) != "0";
}

// A production build does not change while it is served, so its warm workers look at its files
// once; TOLVEK_START_CHECK_FILES=1 has them check the build cache's inputs before every job.
bool production_checks_files() {
  const char* setting = std::getenv("TOLVEK_START_CHECK_FILES");
  return setting != nullptr && std::string_view(setting) == "1";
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

// Marks the server as serving once it can: in production with warm renderers, when the first
// worker has started (so that a load balancer sends no request that would wait for Node); at
// once otherwise. Runs on the server's context.
Async<void> become_ready(ServerConfig config, std::shared_ptr<ServerOps> ops) {
  auto& context = static_cast<boost::asio::execution_context&>(
      boost::asio::query(co_await boost::asio::this_coro::executor, boost::asio::execution::context));
  const auto script = std::getenv("TOLVEK_SSR_RENDERER") == nullptr && !config.is_dev && worker_count(context) > 0
                          ? find_runtime_script(config.root, "ssr-renderer.mjs")
                          : std::nullopt;
  if (const auto entry = script ? worker_entry_beside(*script) : std::nullopt) {
    if (const auto started = co_await start_one_worker(*entry); !started) {
      if (const auto logger = spdlog::get(kServerLogTarget)) {
        logger->warn("warm renderer did not start: {}; health stays 503", started.error().message());
      }
      co_return;
    }
  }
  if (ops->health.phase() == ServerHealth::Phase::Starting) ops->health.set_phase(ServerHealth::Phase::Serving);
}

// Development pages carry the hot-reload client of the runtime package, read once here: a
// damaged package fails the start instead of every page. Without the package the server still
// starts (its pages then say what is missing) and warns that pages carry no hot reload.
std::expected<void, TolvekError> install_package_hmr_client(const ServerConfig& config, std::string_view base_path) {
  const auto file = find_runtime_script(config.root, "hot-reload-client.js");
  if (!file) {
    std::error_code ec;
    const std::filesystem::path root = std::filesystem::absolute(config.root, ec);
    if (const auto logger = spdlog::get(kServerLogTarget)) {
      logger->warn(
          "pages carry no hot reload: the hot-reload client of the tolvek runtime (runtime/hot-reload-client.js) was "
          "not found in packages/tolvek under the working directory or in node_modules/tolvek under {}; install the "
          "tolvek package in the app, for example with: npm install tolvek",
          lossy_path(ec ? config.root : root));
    }
    return {};
  }
  auto client = read_hmr_client(*file);
  if (!client) return std::unexpected(std::move(client.error()));
  // Every development document carries the client, error pages included: it brings the base
  // path its addresses need with it.
  client->reconnecting = with_base_path_global(client->reconnecting, base_path);
  client->once = with_base_path_global(client->once, base_path);
  install_hmr_client(std::move(*client));
  return {};
}

// A watcher that the application's snapshots share with the started server: the snapshots ask
// it about changes for as long as requests may come, so it stops when the last of the two lets
// go of it.
class SharedWatcher final : public RecursiveWatcher {
 public:
  explicit SharedWatcher(std::unique_ptr<RecursiveWatcher> watcher) : watcher_(std::move(watcher)) {}
  std::expected<void, std::string> watch(const std::filesystem::path& root) override { return watcher_->watch(root); }
  std::expected<void, std::string> watch_new_folders(const std::filesystem::path& root,
                                                     std::function<bool(std::string_view)> wanted) override {
    return watcher_->watch_new_folders(root, std::move(wanted));
  }
  std::uint64_t delivered() const override { return watcher_->delivered(); }
  bool pending() const override { return watcher_->pending(); }

  ChangeFeed feed() const {
    return ChangeFeed{[watcher = watcher_] { return watcher->delivered(); }, [watcher = watcher_] { return watcher->pending(); }};
  }

 private:
  std::shared_ptr<RecursiveWatcher> watcher_;
};

// `watcher` shared with the snapshots of `state`, which follow it from now on.
std::unique_ptr<RecursiveWatcher> followed(const AppState& state, std::unique_ptr<RecursiveWatcher> watcher) {
  auto shared = std::make_unique<SharedWatcher>(std::move(watcher));
  state.snapshots->follow(shared->feed());
  return shared;
}

// The watcher of what a production server's snapshot depends on: the files directly in the
// project root (.env, .env.local), in its .tolvek folder (build.json) and in the build's public
// folder (the names a snapshot keeps). A build that makes .tolvek or its public folder anew is
// seen by the watch of the folder above, which then watches the new one.
std::expected<std::unique_ptr<RecursiveWatcher>, TolvekError> watch_build(const ServerConfig& config) {
  std::error_code ec;
  const std::filesystem::path root = std::filesystem::weakly_canonical(std::filesystem::absolute(config.root, ec), ec);
  const std::filesystem::path build_dir = (ec ? config.root : root) / ".tolvek";
  auto watcher_ref = std::make_shared<std::atomic<RecursiveWatcher*>>(nullptr);
  const auto nothing_below = [](std::string_view) { return false; };
  const std::filesystem::path public_dir = build_dir / config.public_dir.filename();
  auto watcher = create_platform_watcher([watcher_ref, build_dir, public_dir, nothing_below](const FileEvent* event,
                                                                                             const std::string*) {
    RecursiveWatcher* const self = watcher_ref->load();
    if (event == nullptr || self == nullptr) return;
    for (const std::filesystem::path& dir : {build_dir, public_dir}) {
      if (std::ranges::find(event->paths, dir) != event->paths.end() && path_exists(dir)) {
        (void)self->watch_new_folders(dir, nothing_below);
      }
    }
  });
  if (!watcher) return std::unexpected(TolvekError::message("Failed to start file watcher: " + watcher.error()));
  for (const std::filesystem::path& dir : {config.root, build_dir, public_dir}) {
    if (!path_exists(dir)) continue;
    if (auto watched = (*watcher)->watch_new_folders(dir, nothing_below); !watched) {
      return std::unexpected(TolvekError::message("Failed to watch " + lossy_path(dir) + ": " + watched.error()));
    }
  }
  watcher_ref->store(watcher->get());
  return std::move(*watcher);
}

}  // namespace

std::expected<StartedServer, TolvekError> start_server(const ServerConfig& given_config,
                                                       HttpServerOptions options) {
  auto base_path = base_path_setting();
  if (!base_path) return std::unexpected(TolvekError::message(base_path.error()));
  ServerConfig config = given_config;
  config.base_path = std::move(*base_path);
  const auto started_at = std::chrono::steady_clock::now();
  options.cancel_on_disconnect = options.cancel_on_disconnect && cancel_on_disconnect();
  const auto logger = spdlog::get(kServerLogTarget);
  const auto deadline = child_deadline_setting();
  if (!deadline) return std::unexpected(TolvekError::message(deadline.error()));
  const auto concurrency = render_concurrency_setting();
  if (!concurrency) return std::unexpected(TolvekError::message(concurrency.error()));
  if (const auto memory = worker_memory_setting(); !memory) return std::unexpected(TolvekError::message(memory.error()));
  if (const auto young = worker_semi_space_setting(); !young) return std::unexpected(TolvekError::message(young.error()));
  const auto body_timeout = body_timeout_setting(options.body_timeout);
  if (!body_timeout) return std::unexpected(TolvekError::message(body_timeout.error()));
  options.body_timeout = *body_timeout;
  const auto max_connections = max_connections_setting(options.max_connections);
  if (!max_connections) return std::unexpected(TolvekError::message(max_connections.error()));
  options.max_connections = *max_connections;
  const auto threads = server_threads_setting(options.worker_threads);
  if (!threads) return std::unexpected(TolvekError::message(threads.error()));
  options.worker_threads = *threads;
  const auto manifest = discover_routes(config.app_dir);
  if (!manifest) return std::unexpected(manifest.error());
  if (logger) logger->info("discovered routes routes={}", manifest->routes.size());

  auto request_options = RequestOptions::from_environment();
  if (!request_options) return std::unexpected(request_options.error());
  auto ops_options = OpsOptions::from_environment(!config.is_dev);
  if (!ops_options) return std::unexpected(ops_options.error());
  StartedServer started;
  started.state = make_app_state(config, *request_options, *ops_options);
  if (config.is_dev) {
    // The watcher exists only once started: a folder learned before that is not taken, and is
    // learned again with the next change of a script that imports from it.
    auto watcher_ref = std::make_shared<std::atomic<RecursiveWatcher*>>(nullptr);
    auto folders = std::make_shared<SourceFolders>(
        config, watch_imported_folders(), [watcher_ref, logger](const std::filesystem::path& folder) {
          RecursiveWatcher* const watcher = watcher_ref->load();
          if (watcher == nullptr) return false;
          auto watched = watcher->watch(folder);
          if (!watched && logger) {
            logger->warn("file watcher error error=Failed to watch {}: {}", lossy_path(folder), watched.error());
          }
          return watched.has_value();
        });
    auto paths = watch_paths(config);
    const auto imported = folders->imported();
    paths.insert(paths.end(), imported.begin(), imported.end());
    auto watcher = start_watcher(
        paths,
        [hmr = started.state->hmr, logger](std::string message) {
          if (logger) logger->debug("file change message={}", message);
          hmr->send(message);  // nobody listening: the message is dropped
        },
        [folders](const std::filesystem::path& path) { return folders->keep(path); },
        [hmr = started.state->hmr] { return hmr->longest_queue(); },
        restyle_scripts() ? ScriptStyles([tailwind = std::make_shared<TailwindUse>(config.app_dir)](const FileEvent& event) {
          tailwind->changed(event.paths);
          return tailwind->used();
        })
                          : ScriptStyles(),
        started.state->prepared ? ChangeHook([prepared = started.state->prepared](const FileEvent& event,
                                                                                  std::string_view type) {
          prepared->changed(event, type);
        })
                                : ChangeHook());
    if (!watcher) return std::unexpected(watcher.error());
    // Folders made after the start (components/, lib/) are watched from their creation on.
    if (auto watched = (*watcher)->watch_new_folders(
            folders->root(), [](std::string_view name) { return !is_unwatched_root_folder(name); }); !watched) {
      return std::unexpected(TolvekError::message("Failed to watch " + lossy_path(folders->root()) + ": " + watched.error()));
    }
    watcher_ref->store(watcher->get());
    started.watcher = followed(*started.state, std::move(*watcher));
  } else if (snapshots_enabled()) {
    auto watcher = watch_build(config);
    if (!watcher) return std::unexpected(watcher.error());
    started.watcher = followed(*started.state, std::move(*watcher));
  }

  auto http = HttpServer::bind(config.host, config.port, make_router(started.state), options);
  if (!http) return std::unexpected(http.error());
  started.http = std::move(*http);
  started.state->ops->open_connections = [http = started.http.get()] { return http->open_connections(); };
  limit_concurrent_processes(started.http->context(), *concurrency);
  use_app_snapshots(started.http->context(), started.state->snapshots);
  if (config.is_dev) compile_tailwind_in_workers(started.http->context());
  if (started.state->prepared) {
    started.state->prepared->serve_on(static_cast<boost::asio::io_context&>(started.http->context()));
  }
  if (!config.is_dev && !production_checks_files()) {
    set_workers_serve_fixed_app(started.http->context());
    // Workers remember what they looked at of the build; a new build gets new workers.
    if (started.state->build_memos) {
      started.state->build_memos->on_new_build([&context = started.http->context()] { renew_workers(context); });
    }
  }
  if (logger) {
    logger->info("Tolvek server listening on http://{}", started.http->local_address());
    const auto ready = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_at);
    logger->info("ready in {} ms url=http://{}/", ready.count(), started.http->local_address());
  }
  return started;
}

std::expected<void, TolvekError> serve(const ServerConfig& config) {
  const auto shutdown_timeout = shutdown_timeout_setting();
  if (!shutdown_timeout) return std::unexpected(shutdown_timeout.error());
  const auto base_path = base_path_setting();
  if (!base_path) return std::unexpected(TolvekError::message(base_path.error()));
  if (config.is_dev) {
    if (auto installed = install_package_hmr_client(config, *base_path); !installed) return installed;
  }
  // A renderer that dies leaves its end of a pipe closed: writing a job to it must fail that
  // job with EPIPE, not end the whole server with SIGPIPE. Asio's io_context ignores SIGPIPE as it
  // is built; the server says so itself rather than lean on that. Children start with every
  // signal back at its default, so this reaches no renderer.
  ::signal(SIGPIPE, SIG_IGN);
  // The stop signals are blocked in every thread the server starts and taken by one waiting
  // thread, so that the server can drain and the renderers can be ended before the process goes.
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
  HttpServer& http = *started->http;
  const std::shared_ptr<ServerOps> ops = started->state->ops;
  boost::asio::co_spawn(static_cast<boost::asio::io_context&>(http.context()), become_ready(config, ops),
                        boost::asio::detached);
  std::atomic<bool> serving = true;
  std::atomic<int> ended_by = 0;  // the signal that ended the server at once
  std::thread signal_waiter([&] {
    // A stop signal, or 0 when none came within `nanoseconds`; what comes back to the server
    // meanwhile (SIGCHLD) is ended on the way. SIGCHLD instances coalesce, and a process that
    // dies while forking may hand its child over after the signal was taken, so the quiet ticks
    // of the two seconds after a SIGCHLD look again.
    auto sweep_until = std::chrono::steady_clock::time_point::min();
    const auto wait_for_signal = [&waited, &sweep_until](long nanoseconds) {
      const timespec tick{0, nanoseconds};
      int signal = sigtimedwait(&waited, nullptr, &tick);
      if (signal <= 0 && std::chrono::steady_clock::now() < sweep_until) end_adopted_orphans();
      while (signal == SIGCHLD) {
        end_adopted_orphans();
        sweep_until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        const timespec now{0, 0};
        signal = sigtimedwait(&waited, nullptr, &now);
      }
      return signal > 0 ? signal : 0;
    };
    const auto end_at_once = [&](int signal) {
      ended_by = signal;
      kill_all_child_processes();
      http.stop();
    };
    int first = 0;
    while (serving && first <= 0) first = wait_for_signal(200'000'000);
    if (first <= 0) return;
    if (shutdown_timeout->count() == 0) return end_at_once(first);
    // A graceful stop: answer what was received, then end; a second signal or the timeout
    // ends at once.
    ops->health.set_phase(ServerHealth::Phase::Draining);
    const auto logger = spdlog::get(kServerLogTarget);
    if (logger) logger->info("draining connections={} timeout_ms={}", http.open_connections(), shutdown_timeout->count());
    http.drain();
    const auto deadline = std::chrono::steady_clock::now() + *shutdown_timeout;
    for (;;) {
      if (const int again = wait_for_signal(20'000'000); again > 0) return end_at_once(again);
      if (!serving || http.open_connections() == 0) {
        if (logger) logger->info("drained");
        http.stop();
        return;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        if (logger) logger->warn("drain timed out connections={}", http.open_connections());
        return end_at_once(first);
      }
    }
  });
  auto result = http.run();
  serving = false;
  signal_waiter.join();
  // Watcher first, then the listener; destroying the I/O context stops the warm workers and
  // reaps every child it owned.
  started->watcher.reset();
  started->http.reset();
  end_left_behind();
  if (const int signal = ended_by; signal != 0) {
    ::signal(signal, SIG_DFL);
    pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);
    ::raise(signal);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return result;
}

}  // namespace tolvek
