#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "diagnostics/error.hpp"
#include "graph/routes.hpp"
#include "server/app_state.hpp"
#include "server/http/async.hpp"
#include "server/http/compression.hpp"
#include "server/http/http_message.hpp"
#include "server/page/build_memo.hpp"

namespace tolvek {

/// The HTML error page: `message` escaped inside "<pre>" under the heading "Tolvek Error";
/// no styles, no scripts.
std::string error_page(std::string_view message);

/// The error page of a failed request in development: `error_page(message)` with, before
/// "</body>", a script marking the page as an error page and the hot-reload client, which
/// reloads an error page on any change, so fixing the file brings the page back by itself.
/// TOLVEK_DEV_ERROR_RELOAD=0 gives the plain `error_page` in development too.
std::string dev_error_page(std::string_view message);

/// `dev_error_page(message)` with, when the text names a place in a file of the project under
/// `root` (`find_source_location`), a section before "</main>" holding that place as
/// "path:line:column" (path relative to the root), the lines around it (`source_frame`) and a
/// form that asks the open-in-editor endpoint to open it. When no such place is named, the frame
/// cannot be built, or TOLVEK_DEV_OVERLAY=0 or TOLVEK_DEV_ERROR_RELOAD=0 (the plain page), the
/// page is `dev_error_page(message)` unchanged.
std::string dev_error_page(std::string_view message, const std::filesystem::path& root);

/// The coding answers to `request` are compressed in (`negotiate_coding` of its
/// Accept-Encoding): identity when compression is off.
ContentCoding answer_coding(const HttpRequest& request);

/// `response` compressed in `coding` when compression is on and it is worth it: a 200 whose
/// body (HTML, JSON or JavaScript, at least 1 KiB) is in memory, not coded yet and not marked
/// "no-transform" also gets "vary: accept-encoding", even for identity. Else unchanged.
HttpResponse compressed_answer(HttpResponse response, ContentCoding coding);

/// The routes a request is matched against, from the snapshot it works from (in production,
/// those of the build's memo).
struct CurrentRoutes {
  std::shared_ptr<const AppSnapshot> snapshot;
  std::shared_ptr<BuildMemo> memo;  // production: the memo of the build being served

  const RouteManifest& manifest() const { return **snapshot->routes; }
};

/// The routes of the state's current snapshot (`AppSnapshots::current`). Fails with the
/// snapshot's discovery error, for every request until a change fixes it.
std::expected<CurrentRoutes, TolvekError> current_routes(const AppState& state);

/// The routes of `snapshot`, as `current_routes` gives them.
std::expected<CurrentRoutes, TolvekError> snapshot_routes(std::shared_ptr<const AppSnapshot> snapshot);

/// `status` with `html` as "text/html; charset=utf-8" and the security headers.
HttpResponse html_response(unsigned status, std::string html);

/// The content type of a public file, by its exact (case-sensitive) extension;
/// "application/octet-stream" for unknown or missing extensions.
std::string_view public_content_type(const std::filesystem::path& file);

/// The fallback's work for `request`, first answer wins: a built client file under
/// "/__tolvek/client/", a public file (any method), then the routes discovered afresh: 404 page
/// when none matches, else the page or API route. In development a page first passes the state's
/// `dev_validation`. When the state's request options pass requests on, the package's renderers
/// also get its target, headers and body (`request_file_text`), so API handlers see a full
/// `Request` and pages their query and a `load` answer (a redirect, or `notFound()` answered as
/// the 404 page "Route not found"). Fails with the discovery, read, validation or rendering error.
Async<std::expected<HttpResponse, TolvekError>> render_request(std::shared_ptr<const AppState> state,
                                                               HttpRequest request);

/// The router's fallback for every other path and method: `render_request` of the whole
/// request, with any failure answered as the 500 error page showing `failure_text` (in
/// development with the source part of `dev_error_page`); a busy renderer as 503 with
/// "retry-after: 1". Never fails.
Async<HttpResponse> handle_request(std::shared_ptr<const AppState> state, HttpRequest request);

/// True when `handle_request` answers `path` with a file: a built client file or a public file
/// that exists as a regular file (one stat each). Such an answer never waits on a renderer.
bool answers_with_file(const ServerConfig& config, std::string_view path);

/// How many request paths have been looked up in the public folder in this process: tests read
/// it to tell that a path naming no public file costs no look at the disk.
std::uint64_t public_file_probes();

/// `answers_with_file(state.config, path)`, except that a path the latest snapshot knows to name
/// no public file (`AppSnapshot::may_name_public_file`) is not looked up.
bool answers_with_file(const AppState& state, std::string_view path);

/// The largest body the application route at `path` reads: the API body limit of the state's
/// request options for a path that an API route matches, nothing otherwise (pages, public
/// files and unmatched paths never use a body, so it is skipped unread).
std::optional<std::size_t> route_body_limit(const AppState& state, std::string_view path);

}  // namespace tolvek
