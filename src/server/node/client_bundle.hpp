#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/error.hpp"
#include "server/app_state.hpp"
#include "server/http/async.hpp"
#include "server/http/http_message.hpp"
#include "server/node/renderer_record.hpp"
#include "server/server_config.hpp"

namespace tolvek {

/// One page's prebuilt hydration bundle, as the production client manifest lists it.
struct ClientAssetRoute {
  std::string path;  // the route's URL pattern, such as /blog/:slug
  std::string src;   // "/__tolvek/client/" and the bundle's file name
  std::vector<std::string> preload;  // addresses of the shared chunks it imports, nearest first
};

/// The parts of <client_dir>/manifest.json the server reads.
struct ClientAssetManifest {
  std::vector<ClientAssetRoute> routes;
};

/// Reads a client manifest strictly: an object whose "routes" is an array of objects, each
/// with string "path" and "src" and, when present, "preload" an array of strings; other keys
/// are ignored. The error is the reader's message.
std::expected<ClientAssetManifest, std::string> parse_client_asset_manifest(std::string_view text);

/// The entry of `manifest` for the route whose URL pattern is `route_path`, or null.
const ClientAssetRoute* find_asset_route(const ClientAssetManifest& manifest, std::string_view route_path);

/// What "client-renderer.mjs" prints: the common result fields and the bundle's source, absent
/// when the renderer gave none.
struct ClientRenderResult {
  RendererRecord record;  // "ok", "code", "message", "stack"
  std::optional<std::string> script;
};

/// Reads the client renderer's standard output strictly; "script" is a string or null. The
/// error is the reader's message.
std::expected<ClientRenderResult, std::string> read_client_result(std::string_view stdout_text);

/// The hydration bundle of the page that `path` matches, built afresh by the client renderer.
/// Fails with the discovery error, TOL1303 (no route matches), TOL1304 (an API route), TOL1302
/// (no renderer), the `Io` error "Failed to start Node for client hydration bundling", the
/// invalid-output error quoting both streams, TOL1300 (non-zero exit or "ok" false) or the
/// `Message` error "Client renderer completed without script output". An empty script is valid.
/// `routes`, when given, are the routes to match against (a snapshot's); otherwise they are
/// discovered now. With `update` (from `hot_update_sources`) the renderer may answer with a
/// hot-reload update of those modules instead of the whole bundle.
Async<std::expected<std::string, TolvekError>> render_client_bundle(ServerConfig config, std::string path,
                                                                    std::shared_ptr<const RouteManifest> routes = nullptr,
                                                                    std::vector<std::filesystem::path> update = {});

/// A hot-reload update of the application sources `update` alone (from `hot_update_sources`),
/// built now by the client renderer of a warm worker, for no page in particular: its script, or
/// nullopt when no update of these sources builds (a page then needs its whole bundle). Fails
/// as `render_client_bundle` does when the renderer cannot be run or answers wrongly.
Async<std::expected<std::optional<std::string>, TolvekError>> render_client_update(
    ServerConfig config, std::vector<std::filesystem::path> update);

/// The most files one hot-reload update holds; a longer list asks for the whole bundle.
inline constexpr std::size_t kHotUpdateSourceLimit = 32;

/// The files of a hot-reload update request ("update": absolute paths, one per line, as the
/// hot-reload messages name them), kept only when every one is an application source of the
/// project at `root`: absolute and normal, inside the project also once links are resolved,
/// outside node_modules, an existing regular file with a JavaScript or TypeScript extension, at
/// most kHotUpdateSourceLimit of them. Otherwise, and for an empty text, none: the whole bundle.
std::vector<std::filesystem::path> hot_update_sources(const std::filesystem::path& root, std::string_view text);

/// GET /__tolvek/client?path=...[&update=...]: 200 with the script as "text/javascript; charset=utf-8" and
/// the security headers, no caching header; the query rejection (400) without "path" or with it
/// twice; a failure as the script error answer of `failure_text` (the error's text, or the
/// hidden error's id in production), also served as JavaScript so that the browser runs it and
/// logs the error. Never fails.
Async<HttpResponse> client_bundle(std::shared_ptr<const AppState> state, HttpRequest request);

}  // namespace tolvek
