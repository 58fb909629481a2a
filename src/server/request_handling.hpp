#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "diagnostics/error.hpp"
#include "server/app_state.hpp"
#include "server/http/async.hpp"
#include "server/http/http_message.hpp"

namespace tolvek {

/// The HTML error page: `message` escaped inside "<pre>" under the heading "Tolvek Error";
/// no styles, no scripts.
std::string error_page(std::string_view message);

/// `status` with `html` as "text/html; charset=utf-8" and the security headers.
HttpResponse html_response(unsigned status, std::string html);

/// The content type of a public file, by its exact (case-sensitive) extension;
/// "application/octet-stream" for unknown or missing extensions.
std::string_view public_content_type(const std::filesystem::path& file);

/// The fallback's work for `path` (undecoded, without query) and `method`, first answer wins:
/// a built client file under "/__tolvek/client/", a public file (any method), then the routes
/// discovered afresh: 404 page when none matches, else the page or API route. Fails with the
/// discovery, read or rendering error.
Async<std::expected<HttpResponse, TolvekError>> render_request(std::shared_ptr<const AppState> state,
                                                               std::string path, std::string method);

/// The router's fallback for every other path and method: `render_request`, with any failure
/// answered as the 500 error page showing the error's text. Never fails; reads only the
/// method and the path of the request.
Async<HttpResponse> handle_request(std::shared_ptr<const AppState> state, HttpRequest request);

}  // namespace tolvek
