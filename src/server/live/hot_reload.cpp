/*
 * Turns file-system events into hot-reload JSON messages, connects a platform watcher to a burst
 * coalescer, and builds, stores and picks the hot-reload client script. `start_watcher` wraps the
 * platform watcher's handler so that errors are logged, paths are filtered by `keep`, and each
 * surviving event is typed, announced to the change hook, serialised and published through the
 * shared coalescer. The client side reads the client file and splits it into marked parts.
 * `install_hmr_client` stores both forms and their reload-on-failure variants in a function-local
 * static, and `hmr_client_script` selects from that static on every call according to the
 * environment.
 */
#include "server/live/hot_reload.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#include "server/http/http_message.hpp"
#include "server/live/burst_coalescer.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "support/utf8.hpp"

namespace tolvek {
namespace {

namespace fs = std::filesystem;

// `wanted` is written in lower case without its dot; the extension may be in any case.
bool extension_is(const fs::path& path, std::string_view wanted) {
  // For "App.CSS" the extension is ".CSS", and "CSS" is then matched against "css" without regard
  // to ASCII case. A dot file such as "/p/app/.css" has an empty extension, so the `starts_with`
  // check rejects it.
  const std::string ext = path.extension().string();
  return ext.starts_with('.') && equals_ascii_case(std::string_view(ext).substr(1), wanted);
}

bool is_script(const fs::path& path) {
  return extension_is(path, "tsx") || extension_is(path, "jsx") || extension_is(path, "ts") ||
         extension_is(path, "js");
}

// Components are compared exactly and case-sensitively, and across the whole absolute path, so
// "/home/app/lib/util.ts" counts because of a folder above the project.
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
  // Every method forwards to the wrapped watcher; the wrapper's only job is to own a share of the
  // coalescer.
  std::expected<void, std::string> watch(const fs::path& root) override { return watcher_->watch(root); }
  std::expected<void, std::string> watch_new_folders(const fs::path& root,
                                                     std::function<bool(std::string_view)> wanted) override {
    return watcher_->watch_new_folders(root, std::move(wanted));
  }
  std::uint64_t delivered() const override { return watcher_->delivered(); }
  bool pending() const override { return watcher_->pending(); }

 private:
  // The handler closure in `start_watcher` holds another copy, so the coalescer outlives whichever
  // of the two owners goes first.
  std::shared_ptr<BurstCoalescer> coalescer_;
  std::unique_ptr<RecursiveWatcher> watcher_;
};

}  // namespace

std::vector<fs::path> watch_paths(const ServerConfig& config) {
  std::vector<fs::path> out;
  for (const fs::path& path : {config.app_dir, config.root / "components", config.root / "server",
                               config.public_dir}) {
    std::error_code ec;
    // The `error_code` overload does not throw: a path whose existence cannot be checked is
    // treated like a missing one and left out.
    if (fs::exists(path, ec)) out.push_back(path);
  }
  return out;
}

std::string_view hmr_message_type(const FileEvent& event) {
  const auto& paths = event.paths;
  // The emptiness guard is needed because `all_of` is true for no paths, which would otherwise
  // turn an empty event into "css-update". The CSS check runs first, so a mix of CSS and scripts
  // falls through to the component check.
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

std::string hmr_message(const FileEvent& event) { return hmr_message(event, hmr_message_type(event)); }

std::string hmr_message(const FileEvent& event, std::string_view type) {
  nlohmann::json message;  // keys sorted: "paths" before "type"
  message["type"] = type;
  message["paths"] = nlohmann::json::array();
  for (const fs::path& path : event.paths) message["paths"].push_back(lossy_path(path));
  // `dump()` without an indent gives the compact form, and the object's keys come out sorted,
  // whatever order they were set in.
  return message.dump();
}

std::expected<std::unique_ptr<RecursiveWatcher>, TolvekError> start_watcher(
    const std::vector<fs::path>& paths, std::function<void(std::string)> send, PathFilter keep,
    std::function<std::size_t()> backlog, ScriptStyles restyle, ChangeHook changed) {
  // The coalescer is shared between the handler, which captures it by value, and the returned
  // `CoalescingWatcher`.
  auto coalescer = std::make_shared<BurstCoalescer>(std::move(send), std::move(backlog));
  auto watcher = create_platform_watcher(
      [coalescer, keep = std::move(keep), restyle = std::move(restyle), changed = std::move(changed)](
          const FileEvent* event, const std::string* error) {
        // The type is computed once, so the hook and the message always agree on it. `restyle` is
        // asked about every event that brings a message, before the type is checked; the extra
        // "css-update" with the same paths follows only a "component-update".
        const auto send = [&coalescer, &restyle, &changed](const FileEvent& sent) {
          const std::string_view type = hmr_message_type(sent);
          // Before the message goes out: what the hook starts is known before any page can ask.
          if (changed) changed(sent, type);
          coalescer->publish(hmr_message(sent, type));
          if (restyle && restyle(sent) && type == "component-update") coalescer->publish(hmr_message(sent, "css-update"));
        };
        // On an error the event pointer is not read and nothing is published. If no logger is
        // registered under the server target, the error is dropped silently.
        if (error != nullptr) {
          if (auto log = spdlog::get(kServerLogTarget)) log->warn("file watcher error error={}", *error);
          return;
        }
        // An event without paths, such as a lost-events notice, bypasses the filter and becomes a
        // "full-reload" message with an empty path list.
        if (!keep || event->paths.empty()) {
          send(*event);
          return;
        }
        // The event is filtered on a copy. For example, with paths ["/p/app/a.tsx", "/p/x/b.js"]
        // and `keep` refusing the second, the message names only a.tsx; if every path is refused,
        // nothing is sent.
        FileEvent kept = *event;
        std::erase_if(kept.paths, [&keep](const fs::path& path) { return !keep(path); });
        if (!kept.paths.empty()) send(kept);
      });
  if (!watcher) return std::unexpected(TolvekError::message("Failed to start file watcher: " + watcher.error()));
  for (const fs::path& path : paths) {
    // The first folder that fails ends the loop. Returning then destroys the local platform
    // watcher, and with it the watches already set up.
    if (auto watched = (*watcher)->watch(path); !watched) {
      return std::unexpected(
          TolvekError::message("Failed to watch " + lossy_path(path) + ": " + watched.error()));
    }
  }
  return std::make_unique<CoalescingWatcher>(std::move(coalescer), std::move(*watcher));
}

namespace {

// The trailing space is part of the marker, so a bare "// @part" line is ordinary text.
constexpr std::string_view kPartMarker = "// @part ";

// The installed client in its two forms, written once at start-up before any request is served.
struct InstalledClient {
  HmrClient client;
  HmrClient reloading_on_failure;  // TOLVEK_HMR_OVERLAY=0
};

InstalledClient& installed_client() {
  // The static starts out with empty strings, which is why `hmr_client_script` returns "" before
  // anything is installed.
  static InstalledClient installed;
  return installed;
}

// `element` ("<script>\n" and the client) setting first the global that has a failed update
// reload the page instead of showing the failure over it.
std::string reloading_on_failure(std::string_view element) {
  constexpr std::string_view kOpening = "<script>\n";
  // An element without that exact opening is returned unchanged. "<script>\nagain</script>"
  // becomes "<script>\n", then the global assignment line, then "again</script>".
  if (!element.starts_with(kOpening)) return std::string(element);
  return std::string(kOpening) + "globalThis.__TOLVEK_HMR_RELOAD_ON_FAILURE__ = true;\n" +
         std::string(element.substr(kOpening.size()));
}

bool switched_off(const char* name) {
  const char* setting = std::getenv(name);
  // Only the exact value "0" switches a feature off; unset, "1" and any other value leave it on.
  return setting != nullptr && std::string_view(setting) == "0";
}

}  // namespace

std::expected<HmrClient, std::string> parse_hmr_client(std::string_view text) {
  std::map<std::string, std::string, std::less<>> parts;
  std::string* part = nullptr;  // null before the first marker: the file's own comment
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    // Each line keeps its line feed, so appended parts keep their lines whole. A last line without
    // a line feed runs up to the end of the text.
    const std::string_view line = text.substr(0, end == std::string_view::npos ? text.size() : end + 1);
    text.remove_prefix(line.size());
    // The line feed is removed only for matching the marker and reading the name. The name is the
    // rest of the line as written, so "// @part end\n})();\n" gives parts["end"] == "})();\n".
    const std::string_view bare = line.ends_with('\n') ? line.substr(0, line.size() - 1) : line;
    if (bare.starts_with(kPartMarker)) {
      const std::string name(bare.substr(kPartMarker.size()));
      // The duplicate check has to come before `operator[]`, which would otherwise create the
      // entry silently.
      if (parts.contains(name)) return std::unexpected("the part \"" + name + "\" appears twice");
      part = &parts[name];
    } else if (part != nullptr) {
      part->append(line);
    }
  }
  // Parts are checked in this order, so when several are missing, the first one in this list is
  // the one reported. Parts with other names are accepted but never used.
  for (const std::string_view name : {"handlers", "connect-again", "connect-once", "end"}) {
    if (!parts.contains(name)) return std::unexpected("the part \"" + std::string(name) + "\" is missing");
  }
  const auto element = [&parts](std::string_view connect) {
    return "<script>\n" + parts.find("handlers")->second + parts.find(connect)->second + parts.find("end")->second +
           "</script>";
  };
  // Both forms share the handlers and end parts and differ only in the connect part placed between
  // them.
  return HmrClient{element("connect-again"), element("connect-once")};
}

std::expected<HmrClient, TolvekError> read_hmr_client(const fs::path& file) {
  auto text = read_file(file);
  if (!text) {
    // This error keeps the read failure as its cause; the parse failure below carries only its
    // reason text.
    return std::unexpected(TolvekError::io_error("Failed to read the hot-reload client " + lossy_path(file), text.error()));
  }
  auto client = parse_hmr_client(*text);
  if (!client) {
    return std::unexpected(TolvekError::message("The hot-reload client " + lossy_path(file) + " is damaged: " +
                                                client.error() + "; reinstall the tolvek package"));
  }
  return std::move(*client);
}

void install_hmr_client(HmrClient client) {
  // The reload-on-failure variants are built once at install, so each call to `hmr_client_script`
  // only has to pick one.
  HmrClient reloading{reloading_on_failure(client.reconnecting), reloading_on_failure(client.once)};
  installed_client() = InstalledClient{std::move(client), std::move(reloading)};
}

std::string_view hmr_client_script() {
  const InstalledClient& installed = installed_client();
  // The environment is read on every call, so a changed setting takes effect for the next page
  // without reinstalling the client.
  const HmrClient& client = switched_off("TOLVEK_HMR_OVERLAY") ? installed.reloading_on_failure : installed.client;
  return switched_off("TOLVEK_HMR_RECONNECT") ? client.once : client.reconnecting;
}

}  // namespace tolvek
