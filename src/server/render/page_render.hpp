#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "diagnostics/error.hpp"
#include "graph/routes.hpp"
#include "server/http/async.hpp"
#include "server/render/renderer_record.hpp"
#include "server/route_match.hpp"
#include "server/server_config.hpp"

namespace tolvek {

/// What "ssr-renderer.mjs" prints: the common result fields and the rendered HTML (a fragment
/// or a whole document), absent when the renderer gave none.
struct SsrRenderResult {
  RendererRecord record;  // "ok", "code", "message", "stack"
  std::optional<std::string> html;
};

/// Reads the SSR renderer's standard output strictly (one JSON object, duplicate keys refused,
/// "ok" a boolean, "html", "code", "message", "stack" strings or null). The error is the
/// reader's message.
std::expected<SsrRenderResult, std::string> read_ssr_result(std::string_view stdout_text);

/// Runs the SSR renderer for the page `route` with the project root, `app_dir`, the route file,
/// `path` and the parameters, and returns the rendered HTML (possibly empty). Fails with
/// TOL1102 (no renderer), the `Io` error "Failed to start Node for React SSR", the invalid-output
/// error quoting both streams, TOL1100 (non-zero exit or "ok" false) or the `Message` error
/// "React SSR completed without HTML".
Async<std::expected<std::string, TolvekError>> render_react_page(ServerConfig config, RouteEntry route,
                                                                 std::string path, RouteParams params);

/// The address of the page's hydration bundle. Development: "/__tolvek/client?path=" and the
/// encoded request path. Production: the "src" of the first entry of <client_dir>/manifest.json
/// whose "path" is the route's URL pattern, falling back to the development address when the
/// manifest is missing, unreadable, invalid or has no such entry.
std::string client_script_address(const ServerConfig& config, const RouteEntry& route, std::string_view path);

/// The fragment placed before "</head>": the favicon link when `favicon`, then the style element
/// holding `css` (present even when `css` is empty).
std::string head_insert(bool favicon, std::string_view css);

/// The fragment placed before "</body>": the route parameters and request path as script-safe
/// JSON, the module script loading `client_src`, then `hot_reload_script` (empty in production).
std::string body_insert(const RouteParams& params, std::string_view path, std::string_view client_src,
                        std::string_view hot_reload_script);

/// The HTML document around the rendered `html`. A whole document (one containing "<html", in
/// any letter case) gets `head` before "</head>" (or a head element of its own before "<body",
/// or right after the html start tag) and `body` before "</body>" (appended when missing); a
/// fragment is wrapped in the document shell with lang "en", charset and viewport.
std::string assemble_document(std::string_view html, std::string_view head, std::string_view body);

/// The HTML document of the page `route` for the request `path`: the page module must hold
/// "export default" (else TOL1004, before any process runs), then `render_react_page`, the CSS
/// of the application (Tailwind compiled), the favicon when <public_dir>/tolvek.png exists,
/// the hydration data and client script, and in development the hot-reload client last.
/// Fails with the first error met.
Async<std::expected<std::string, TolvekError>> render_page(ServerConfig config, RouteEntry route,
                                                           std::string path, RouteParams params);

}  // namespace tolvek
