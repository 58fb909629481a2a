#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/error.hpp"
#include "server/live/file_watcher.hpp"
#include "server/server_config.hpp"

namespace tolvek {

/// The directories development watches, those that exist, in this order: the application
/// directory, root/components, root/server, the public directory.
std::vector<std::filesystem::path> watch_paths(const ServerConfig& config);

/// "css-update" when every path is a style sheet, "component-update" when a script path lies
/// under a folder named app or components, otherwise (also for no paths) "full-reload".
std::string_view hmr_message_type(const FileEvent& event);

/// The compact hot-reload message of an event: {"paths":[...],"type":"..."}.
std::string hmr_message(const FileEvent& event);

/// The same message with the given type.
std::string hmr_message(const FileEvent& event, std::string_view type);

/// A filter of changed paths: false leaves the path out of its message.
using PathFilter = std::function<bool(const std::filesystem::path&)>;

/// Asked on the watcher's thread about each event that brings a message, with the paths the
/// message names: true makes a "component-update" message be followed by a "css-update"
/// message with the same paths, for style sheets generated from the classes scripts use.
using ScriptStyles = std::function<bool(const FileEvent&)>;

/// Told on the watcher's thread of each event that brings a message, just before the message is
/// handed over, with its type (`hmr_message_type`): what the page will ask for next may start
/// at once, and is known before any page can ask.
using ChangeHook = std::function<void(const FileEvent&, std::string_view type)>;

/// Watches `paths` recursively and hands every change to `send` as a hot-reload message, on the
/// watcher's thread. With `keep`, paths it refuses are left out, and an event whose every path
/// was left out sends nothing (an event without paths is always sent). A burst of changes
/// (more than 32 within 100 ms while, by `backlog`, some client has 32 messages waiting)
/// becomes, past the messages already sent, one "full-reload" message without paths once it
/// has been quiet for 100 ms (`BurstCoalescer`), so that no client that reads falls behind.
/// With `restyle`, script changes may also refresh the styles (`ScriptStyles`); `changed` hears
/// of each event before its message (`ChangeHook`).
/// Run-time watcher errors are logged as warnings. Fails with "Failed to start file watcher: {}" or "Failed to watch {}:
/// {}". Watching stops when the result is destroyed.
std::expected<std::unique_ptr<RecursiveWatcher>, TolvekError> start_watcher(
    const std::vector<std::filesystem::path>& paths, std::function<void(std::string)> send, PathFilter keep = {},
    std::function<std::size_t()> backlog = {}, ScriptStyles restyle = {}, ChangeHook changed = {});

/// The hot-reload client: the script element that development pages end with, in its two forms.
/// It opens "/__tolvek/hmr" and swaps the style element, loads a fresh client bundle or reloads
/// the page, as each message asks.
struct HmrClient {
  /// When the connection drops it connects again with a growing pause and reloads the page once
  /// the server is back.
  std::string reconnecting;
  /// One connection for the life of the page (TOLVEK_HMR_RECONNECT=0).
  std::string once;
};

/// The client from the text of the runtime's hot-reload-client.js: lines "// @part <name>" start
/// the parts "handlers", "connect-again", "connect-once" and "end" (text before the first marker
/// is left out); each form is "<script>\n", the handlers, its way of connecting, the end and
/// "</script>". Fails with "the part \"<name>\" is missing" or "the part \"<name>\" appears twice".
std::expected<HmrClient, std::string> parse_hmr_client(std::string_view text);

/// Reads and parses the client in `file`. Fails with the `Io` error "Failed to read the
/// hot-reload client <file>" or "The hot-reload client <file> is damaged: <reason>; reinstall
/// the tolvek package".
std::expected<HmrClient, TolvekError> read_hmr_client(const std::filesystem::path& file);

/// Makes `client` the one `hmr_client_script` returns for the rest of the process. Called at
/// start-up, before any request is served (it is not synchronised with readers).
void install_hmr_client(HmrClient client);

/// The installed client's script element: the reconnecting form, or the one that connects once
/// when TOLVEK_HMR_RECONNECT=0; with TOLVEK_HMR_OVERLAY=0 its first line sets
/// `globalThis.__TOLVEK_HMR_RELOAD_ON_FAILURE__ = true;`, which has a failed update reload the
/// page instead of showing the failure over it. Empty until a client is installed.
std::string_view hmr_client_script();

}  // namespace tolvek
