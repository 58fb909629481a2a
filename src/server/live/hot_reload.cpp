#include "server/live/hot_reload.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdlib>

#include "server/http/http_message.hpp"
#include "server/live/burst_coalescer.hpp"
#include "support/json.hpp"
#include "support/utf8.hpp"

namespace tolvek {
namespace {

namespace fs = std::filesystem;

// `wanted` is written in lower case without its dot; the extension may be in any case.
bool extension_is(const fs::path& path, std::string_view wanted) {
  const std::string ext = path.extension().string();
  return ext.starts_with('.') && equals_ascii_case(std::string_view(ext).substr(1), wanted);
}

bool is_script(const fs::path& path) {
  return extension_is(path, "tsx") || extension_is(path, "jsx") || extension_is(path, "ts") ||
         extension_is(path, "js");
}

bool under_component_folder(const fs::path& path) {
  return std::any_of(path.begin(), path.end(),
                     [](const fs::path& part) { return part == "components" || part == "app"; });
}

// The platform watcher with the coalescer between it and the channel. The watcher is the last
// member, so it stops (and stops publishing) before the coalescer goes.
class CoalescingWatcher final : public RecursiveWatcher {
 public:
  CoalescingWatcher(std::shared_ptr<BurstCoalescer> coalescer, std::unique_ptr<RecursiveWatcher> watcher)
      : coalescer_(std::move(coalescer)), watcher_(std::move(watcher)) {}
  std::expected<void, std::string> watch(const fs::path& root) override { return watcher_->watch(root); }

 private:
  std::shared_ptr<BurstCoalescer> coalescer_;
  std::unique_ptr<RecursiveWatcher> watcher_;
};

}  // namespace

std::vector<fs::path> watch_paths(const ServerConfig& config) {
  std::vector<fs::path> out;
  for (const fs::path& path : {config.app_dir, config.root / "components", config.root / "server",
                               config.public_dir}) {
    std::error_code ec;
    if (fs::exists(path, ec)) out.push_back(path);
  }
  return out;
}

std::string_view hmr_message_type(const FileEvent& event) {
  const auto& paths = event.paths;
  if (!paths.empty() &&
      std::all_of(paths.begin(), paths.end(), [](const fs::path& p) { return extension_is(p, "css"); })) {
    return "css-update";
  }
  if (std::any_of(paths.begin(), paths.end(),
                  [](const fs::path& p) { return is_script(p) && under_component_folder(p); })) {
    return "component-update";
  }
  return "full-reload";
}

std::string hmr_message(const FileEvent& event) {
  nlohmann::json message;  // keys sorted: "paths" before "type"
  message["type"] = hmr_message_type(event);
  message["paths"] = nlohmann::json::array();
  for (const fs::path& path : event.paths) message["paths"].push_back(lossy_path(path));
  return message.dump();
}

std::expected<std::unique_ptr<RecursiveWatcher>, TolvekError> start_watcher(
    const std::vector<fs::path>& paths, std::function<void(std::string)> send, PathFilter keep,
    std::function<std::size_t()> backlog) {
  auto coalescer = std::make_shared<BurstCoalescer>(std::move(send), std::move(backlog));
  auto watcher = create_platform_watcher(
      [coalescer, keep = std::move(keep)](const FileEvent* event, const std::string* error) {
        const auto send = [&coalescer](std::string message) { coalescer->publish(std::move(message)); };
        if (error != nullptr) {
          if (auto log = spdlog::get(kServerLogTarget)) log->warn("file watcher error error={}", *error);
          return;
        }
        if (!keep || event->paths.empty()) {
          send(hmr_message(*event));
          return;
        }
        FileEvent kept = *event;
        std::erase_if(kept.paths, [&keep](const fs::path& path) { return !keep(path); });
        if (!kept.paths.empty()) send(hmr_message(kept));
      });
  if (!watcher) return std::unexpected(TolvekError::message("Failed to start file watcher: " + watcher.error()));
  for (const fs::path& path : paths) {
    if (auto watched = (*watcher)->watch(path); !watched) {
      return std::unexpected(
          TolvekError::message("Failed to watch " + lossy_path(path) + ": " + watched.error()));
    }
  }
  return std::make_unique<CoalescingWatcher>(std::move(coalescer), std::move(*watcher));
}

namespace {

// What every version of the client does with a message; it ends by defining `onMessage` and
// `address`, which the connecting part below uses.
constexpr std::string_view kClientHandlers = R"(<script>
(() => {
  const protocol = location.protocol === "https:" ? "wss" : "ws";
  const address = protocol + "://" + location.host + "/__tolvek/hmr";
  const reload = () => location.reload();
  const refreshStyles = async () => {
    try {
      const response = await fetch(location.href, { headers: { accept: "text/html" } });
      const html = await response.text();
      const fetched = new DOMParser().parseFromString(html, "text/html");
      const next = fetched.querySelector("style[data-tolvek-css]");
      const current = document.querySelector("style[data-tolvek-css]");
      if (next && current) {
        current.replaceWith(next);
      } else {
        reload();
      }
    } catch {
      reload();
    }
  };
  const refreshComponents = () => {
    const script = document.createElement("script");
    script.type = "module";
    script.src = "/__tolvek/client?path=" + encodeURIComponent(location.pathname) + "&t=" + Date.now();
    script.onerror = reload;
    document.body.appendChild(script);
  };
  const onMessage = (event) => {
    const message = JSON.parse(event.data);
    if (globalThis.__TOLVEK_ERROR_PAGE__) {
      reload();  // an error page has nothing to refresh: the fix may be this very change
    } else if (message.type === "css-update") {
      refreshStyles();
    } else if (message.type === "component-update") {
      refreshComponents();
    } else {
      reload();
    }
  };
)";

// One connection for the life of the page.
constexpr std::string_view kConnectOnce = R"(  const socket = new WebSocket(address);
  socket.addEventListener("message", onMessage);
})();
</script>)";

// A dropped connection (the server restarted, or dropped a client that fell behind) is opened
// again after a pause that doubles up to five seconds; once it is back the page reloads, since
// messages may have been missed in between.
constexpr std::string_view kConnectAgain = R"(  let pause = 250;
  const connect = (again) => {
    const socket = new WebSocket(address);
    socket.addEventListener("open", () => {
      if (again) reload();
      pause = 250;
    });
    socket.addEventListener("message", onMessage);
    socket.addEventListener("close", () => {
      setTimeout(() => connect(true), pause);
      pause = Math.min(pause * 2, 5000);
    });
  };
  connect(false);
})();
</script>)";

}  // namespace

std::string_view hmr_client_script() {
  static const std::string reconnecting = std::string(kClientHandlers) + std::string(kConnectAgain);
  static const std::string once = std::string(kClientHandlers) + std::string(kConnectOnce);
  const char* setting = std::getenv("TOLVEK_HMR_RECONNECT");
  return setting != nullptr && std::string_view(setting) == "0" ? once : reconnecting;
}

}  // namespace tolvek
