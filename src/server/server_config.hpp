#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace tolvek {

/// The logger (target) of the server's records; the command line creates it.
inline constexpr const char* kServerLogTarget = "tolvek_dev_server";

/// Where the server finds the application, its public files and client bundles, and whether it
/// runs in development. Built once by one of the two constructors and never changed.
struct ServerConfig {
  std::filesystem::path root;
  std::filesystem::path app_dir;
  std::filesystem::path public_dir;
  std::filesystem::path client_dir;
  std::string host;
  std::uint16_t port = 0;
  bool is_dev = false;  // development mode (named apart from the `dev` constructor)
  // The prefix every address is served under ("/app"), "" for the site's root; set by the
  // server from TOLVEK_BASE_PATH when it starts.
  std::string base_path;

  /// Serves the sources: root/app, root/public, root/.tolvek/client; hot reload on.
  /// The root is used as given, so derived paths stay relative when it is.
  static ServerConfig dev(const std::filesystem::path& root, std::string host, std::uint16_t port);
  /// Serves the build output: root/.tolvek/server/app, root/.tolvek/assets, root/.tolvek/client.
  static ServerConfig production(const std::filesystem::path& root, std::string host,
                                 std::uint16_t port);
};

/// The time for a whole request body: TOLVEK_BODY_TIMEOUT_MS when set, else `fallback`. Fails
/// with "TOLVEK_BODY_TIMEOUT_MS must be a whole number of milliseconds above 0, not \"{value}\"".
std::expected<std::chrono::milliseconds, std::string> body_timeout_setting(std::chrono::milliseconds fallback);

/// The connections served at once: TOLVEK_MAX_CONNECTIONS when set, else `fallback`. Fails with
/// "TOLVEK_MAX_CONNECTIONS must be a whole number above 0, not \"{value}\"".
std::expected<std::size_t, std::string> max_connections_setting(std::size_t fallback);

/// The threads running the server's io_context: TOLVEK_SERVER_THREADS when set, else `fallback`.
/// Fails with "TOLVEK_SERVER_THREADS must be a whole number from 1 to 256, not \"{value}\"".
std::expected<std::size_t, std::string> server_threads_setting(std::size_t fallback);

}  // namespace tolvek
