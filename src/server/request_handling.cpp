#include "server/request_handling.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "graph/routes.hpp"
#include "server/failure_answer.hpp"
#include "server/http/file_body.hpp"
#include "server/http/security_headers.hpp"
#include "server/live/hot_reload.hpp"
#include "server/render/api_render.hpp"
#include "server/render/escaping.hpp"
#include "server/render/page_render.hpp"
#include "server/render/renderer.hpp"
#include "server/render/request_file.hpp"
#include "server/route_match.hpp"
#include "server/source_endpoints.hpp"
#include "server/source_frame.hpp"
#include "support/files.hpp"
#include "support/utf8.hpp"

namespace tolvek {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kClientPrefix = "/__tolvek/client/";

// Where the built client file a path names would be, if the name is a plain file name.
std::optional<fs::path> client_file(const ServerConfig& config, std::string_view path) {
  if (!path.starts_with(kClientPrefix) || path.size() == kClientPrefix.size()) return std::nullopt;
  const std::string_view name = path.substr(kClientPrefix.size());
  if (name.find_first_of("/\\") != std::string_view::npos || name.find("..") != std::string_view::npos) {
    return std::nullopt;
  }
  return config.client_dir / name;
}

bool is_drive_prefix(const fs::path& component) {
  const std::string& text = component.native();
  return text.size() == 2 && text[1] == ':' && ((text[0] | 0x20) >= 'a' && (text[0] | 0x20) <= 'z');
}

// Where the public file a path names would be. Only plain relative paths are looked up: a
// parent reference, a backslash, a root or a drive prefix never reaches the file system.
std::optional<fs::path> public_file(const ServerConfig& config, std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  if (path.empty() || path.find('\\') != std::string_view::npos) return std::nullopt;
  const fs::path relative(path);
  bool first = true;
  for (const fs::path& component : relative) {
    if (component == ".." || component.has_root_directory() || (first && is_drive_prefix(component))) {
      return std::nullopt;
    }
    first = false;
  }
  return config.public_dir / relative;
}

// The regular file at `file` as a 200 answer with `headers` and the security headers, or
// nothing when no regular file is there. Static files are the hot path of the server, so the
// file is opened once instead of being looked up first; the transport sends it from the open
// descriptor in bounded chunks.
std::expected<std::optional<HttpResponse>, TolvekError> file_response(const fs::path& file,
                                                                      HeaderList headers) {
  auto opened = open_file_body(file);
  if (!opened) return std::unexpected(TolvekError(opened.error()));
  if (!*opened) return std::nullopt;
  HttpResponse response{200, std::move(headers), {}};
  response.file = std::move(**opened);
  return with_security_headers(std::move(response));
}

// The routes a request is matched against: in production those of the build's memo, in
// development discovered afresh.
struct CurrentRoutes {
  std::optional<RouteManifest> discovered;
  std::shared_ptr<BuildMemo> memo;

  const RouteManifest& manifest() const { return memo ? memo->routes() : *discovered; }
};

std::expected<CurrentRoutes, TolvekError> current_routes(const AppState& state) {
  if (state.build_memos) {
    auto memo = state.build_memos->current(state.config);
    if (!memo) return std::unexpected(std::move(memo.error()));
    return CurrentRoutes{std::nullopt, std::move(*memo)};
  }
  auto manifest = discover_routes(state.config.app_dir);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  return CurrentRoutes{std::move(*manifest), nullptr};
}

// The fallback's work for `request`; `pass_request` decides whether the renderers get the
// request's data besides the method, path and parameters.
Async<std::expected<HttpResponse, TolvekError>> answer_request(std::shared_ptr<const AppState> state,
                                                               HttpRequest request, bool pass_request) {
  const ServerConfig& config = state->config;
  std::string path(request.path());
  if (const auto file = client_file(config, path)) {
    auto response = file_response(*file, {{"content-type", "text/javascript; charset=utf-8"},
                                          {"cache-control", "public, max-age=31536000, immutable"}});
    if (!response) co_return std::unexpected(std::move(response.error()));
    if (*response) co_return std::move(**response);
  }
  if (const auto file = public_file(config, path)) {
    auto response = file_response(*file, {{"content-type", std::string(public_content_type(*file))}});
    if (!response) co_return std::unexpected(std::move(response.error()));
    if (*response) co_return std::move(**response);
  }

  auto routes = current_routes(*state);
  if (!routes) co_return std::unexpected(std::move(routes.error()));
  const auto match = find_route(routes->manifest().routes, path);
  if (!match) co_return html_response(404, error_page("Route not found"));
  // Answers of the route carry its pattern, which the metrics count requests by.
  const auto of_route = [&match](HttpResponse response) {
    response.route = match->route.path;
    return response;
  };
  std::optional<std::string> data;
  if (pass_request) data = request_file_text(request);
  if (match->route.kind == RouteKind::Api) {
    auto response = co_await render_api(config, match->route, std::move(request.method), std::move(path),
                                        match->params, std::move(data));
    if (response) response->route = match->route.path;
    co_return response;
  }
  if (state->dev_validation) {
    if (auto checked = state->dev_validation->check(config.root, match->route); !checked) {
      co_return std::unexpected(std::move(checked.error()));
    }
  }
  // A production page that depended on nothing but its path and query is answered again from
  // the document rendered for the first identical request.
  const std::shared_ptr<BuildMemo>& memo = routes->memo;
  std::string key;
  if (memo && page_cache_enabled()) {
    key = BuildMemo::page_key(match->route.file, request.target);
    if (auto kept = memo->page(key)) co_return of_route(html_response(200, std::move(*kept)));
  }
  auto answer =
      co_await render_page_answer(config, match->route, std::move(path), match->params, std::move(data), memo);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (answer->not_found) co_return of_route(html_response(404, error_page("Route not found")));
  if (answer->response) co_return of_route(std::move(*answer->response));
  if (!key.empty() && answer->reusable) memo->keep_page(std::move(key), answer->document);
  co_return of_route(html_response(200, std::move(answer->document)));
}

// True when the environment variable `name` is "0": an extension of the development error
// page switched off.
bool switched_off(const char* name) {
  const char* setting = std::getenv(name);
  return setting != nullptr && std::string_view(setting) == "0";
}

// The source part of the development error page for the error text `message`: the place the
// text names in a project file, the lines around it and a button that opens it in the editor.
// Nothing when the text names no such place or the frame cannot be built.
std::optional<std::string> source_section(std::string_view message, const fs::path& root) {
  const auto location = find_source_location(message, root);
  if (!location) return std::nullopt;
  const auto frame = source_frame(*location);
  if (!frame) return std::nullopt;
  std::error_code ec;
  const fs::path real_root = fs::canonical(root.empty() ? fs::path(".") : root, ec);
  if (ec) return std::nullopt;
  const std::string shown = lossy_utf8(location->file.lexically_relative(real_root).generic_string());
  const std::string place = fmt::format("{}:{}:{}", shown, location->line, location->column);
  return fmt::format(
      "<section data-tolvek-source><h2>{}</h2><pre data-tolvek-frame>{}</pre>"
      "<form method=\"post\" action=\"{}?file={}&amp;line={}&amp;column={}\">"
      "<button type=\"submit\">Open in editor</button></form></section>",
      escape_html(place), escape_html(*frame), kOpenInEditorPath, url_encode_component(shown), location->line,
      location->column);
}

}  // namespace

std::string error_page(std::string_view message) {
  return fmt::format(
      "<!doctype html><html><body><main><h1>Tolvek Error</h1><pre>{}</pre></main></body></html>",
      escape_html(message));
}

std::string dev_error_page(std::string_view message) {
  std::string page = error_page(message);
  if (switched_off("TOLVEK_DEV_ERROR_RELOAD")) return page;
  return insert_before_ascii_case(
      page, "</body>", fmt::format("<script>globalThis.__TOLVEK_ERROR_PAGE__ = true;</script>{}", hmr_client_script()));
}

std::string dev_error_page(std::string_view message, const fs::path& root) {
  std::string page = dev_error_page(message);
  if (switched_off("TOLVEK_DEV_ERROR_RELOAD") || switched_off("TOLVEK_DEV_OVERLAY")) return page;
  // The source part is an extra: whatever goes wrong while building it, the page still shows
  // the error itself.
  std::optional<std::string> section;
  try {
    section = source_section(message, root);
  } catch (const std::exception&) {
    section.reset();
  }
  if (!section) return page;
  return insert_before_ascii_case(page, "</main>", *section);
}

HttpResponse html_response(unsigned status, std::string html) {
  HttpResponse response{status, {}, std::move(html)};
  response.headers.emplace_back("content-type", "text/html; charset=utf-8");
  return with_security_headers(std::move(response));
}

std::string_view public_content_type(const fs::path& file) {
  const std::string extension = file.extension().native();
  if (extension == ".js") return "text/javascript; charset=utf-8";
  if (extension == ".css") return "text/css; charset=utf-8";
  if (extension == ".svg") return "image/svg+xml";
  if (extension == ".png") return "image/png";
  if (extension == ".jpg" || extension == ".jpeg") return "image/jpeg";
  if (extension == ".webp") return "image/webp";
  if (extension == ".json") return "application/json; charset=utf-8";
  if (extension == ".webmanifest") return "application/manifest+json; charset=utf-8";
  return "application/octet-stream";
}

Async<std::expected<HttpResponse, TolvekError>> render_request(std::shared_ptr<const AppState> state,
                                                               std::string path, std::string method) {
  HttpRequest request;
  request.method = std::move(method);
  request.target = std::move(path);
  co_return co_await answer_request(std::move(state), std::move(request), false);
}

Async<std::expected<HttpResponse, TolvekError>> render_request(std::shared_ptr<const AppState> state,
                                                               HttpRequest request) {
  const bool pass_request = state->request_options.pass_request;
  co_return co_await answer_request(std::move(state), std::move(request), pass_request);
}

Async<HttpResponse> handle_request(std::shared_ptr<const AppState> state, HttpRequest request) {
  const std::string method = request.method;
  const std::string path(request.path());
  auto response = co_await render_request(state, std::move(request));
  if (response) co_return std::move(*response);
  if (is_renderer_busy(response.error())) {
    auto busy = html_response(503, error_page(response.error().text()));
    busy.headers.emplace_back("retry-after", "1");
    co_return busy;
  }
  const ServerConfig& config = state->config;
  const std::string message = failure_text(config, method, path, 500, response.error());
  co_return html_response(500, config.is_dev ? dev_error_page(message, config.root) : error_page(message));
}

std::optional<std::size_t> route_body_limit(const AppState& state, std::string_view path) {
  if (!state.request_options.api_body_limit) return std::nullopt;
  const auto routes = current_routes(state);
  if (!routes) return std::nullopt;  // the request fails with the discovery error anyway
  const auto match = find_route(routes->manifest().routes, path);
  if (!match || match->route.kind != RouteKind::Api) return std::nullopt;
  return state.request_options.api_body_limit;
}

}  // namespace tolvek
