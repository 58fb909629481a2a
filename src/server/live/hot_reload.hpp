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

/// A filter of changed paths: false leaves the path out of its message.
using PathFilter = std::function<bool(const std::filesystem::path&)>;

/// Watches `paths` recursively and hands every change to `send` as a hot-reload message, on the
/// watcher's thread. With `keep`, paths it refuses are left out, and an event whose every path
/// was left out sends nothing (an event without paths is always sent). A burst of changes
/// (more than 32 within 100 ms while, by `backlog`, some client has 32 messages waiting)
/// becomes, past the messages already sent, one "full-reload" message without paths once it
/// has been quiet for 100 ms (`BurstCoalescer`), so that no client that reads falls behind.
/// Run-time watcher errors are logged as warnings. Fails with "Failed to start file watcher: {}" or "Failed to watch {}:
/// {}". Watching stops when the result is destroyed.
std::expected<std::unique_ptr<RecursiveWatcher>, TolvekError> start_watcher(
    const std::vector<std::filesystem::path>& paths, std::function<void(std::string)> send, PathFilter keep = {},
    std::function<std::size_t()> backlog = {});

/// The script element that development pages end with: it opens "/__tolvek/hmr" and swaps the
/// style element, loads a fresh client bundle or reloads the page, as each message asks. When
/// the connection drops it connects again with a growing pause and reloads the page once the
/// server is back; TOLVEK_HMR_RECONNECT=0 gives the client that connects once and stays silent.
std::string_view hmr_client_script();

}  // namespace tolvek
