#include "server/request_handling.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>

#include <fmt/format.h>

#include "graph/routes.hpp"
#include "server/failure_answer.hpp"
#include "server/http/compression.hpp"
#include "server/http/file_body.hpp"
#include "server/http/security_headers.hpp"
#include "server/http/validators.hpp"
#include "server/live/hot_reload.hpp"
#include "server/node/api_render.hpp"
#include "server/page/escaping.hpp"
#include "server/page/page_render.hpp"
#include "server/node/renderer.hpp"
#include "server/node/request_file.hpp"
#include "graph/route_match.hpp"
#include "server/endpoints/dev/source_endpoints.hpp"
#include "server/endpoints/dev/source_frame.hpp"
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
  // The compressed copies the build writes are served only as their original, never by name.
  if (name.ends_with(coding_suffix(ContentCoding::Brotli)) || name.ends_with(coding_suffix(ContentCoding::Gzip))) {
    return std::nullopt;
  }
  return config.client_dir / name;
}

bool is_drive_prefix(const fs::path& component) {
  const std::string& text = component.native();
  return text.size() == 2 && text[1] == ':' && ((text[0] | 0x20) >= 'a' && (text[0] | 0x20) <= 'z');
}

std::atomic<std::uint64_t> public_probes{0};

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
  public_probes.fetch_add(1, std::memory_order_relaxed);
  return config.public_dir / relative;
}

// The file answer for `opened` to `request`: 304 when the client's copy is current, 206 with
// the one range a GET asks for, 416 when that range lies past the end, else 200 with the whole
// file. `headers` (content type, caching, vary) and the security headers go on every one; the
// validators, `accept-ranges` and the range's `content-range` are added.
HttpResponse file_answer(const HttpRequest& request, FileBody opened, HeaderList headers) {
  const std::string etag = file_etag(opened.stamp);
  const std::int64_t modified = opened.stamp.modified_seconds;
  headers.emplace_back("etag", etag);
  headers.emplace_back("last-modified", http_date(modified));
  const bool reading = request.method == "GET" || request.method == "HEAD";
  if (reading && is_not_modified(request.headers, etag, modified)) {
    // A 304 carries the validators and caching fields, not the description of a body.
    std::erase_if(headers, [](const auto& field) {
      return equals_ascii_case(field.first, "content-type") || equals_ascii_case(field.first, "content-encoding");
    });
    return with_security_headers(HttpResponse{304, std::move(headers), {}});
  }
  headers.emplace_back("accept-ranges", "bytes");
  const std::uint64_t size = opened.size;
  const RangeChoice range =
      request.method == "GET" ? choose_range(request.headers, etag, modified, size) : RangeChoice{};
  if (std::holds_alternative<UnsatisfiableRange>(range)) {
    headers.emplace_back("content-range", fmt::format("bytes */{}", size));
    return with_security_headers(HttpResponse{416, std::move(headers), {}});
  }
  HttpResponse response{200, std::move(headers), {}};
  if (const auto* part = std::get_if<ByteRange>(&range)) {
    response.status = 206;
    response.headers.emplace_back("content-range", fmt::format("bytes {}-{}/{}", part->first, part->last, size));
    opened.offset = part->first;
    opened.size = part->last - part->first + 1;
  }
  response.file = std::move(opened);
  return with_security_headers(std::move(response));
}

// The answer for the regular file at `file`, or nothing when no regular file is there. Static
// files are the hot path of the server, so the file is opened once instead of being looked up
// first; the transport sends it from the open descriptor in bounded chunks.
std::expected<std::optional<HttpResponse>, TolvekError> file_response(const HttpRequest& request,
                                                                      const fs::path& file, HeaderList headers) {
  auto opened = open_file_body(file);
  if (!opened) return std::unexpected(TolvekError(opened.error()));
  if (!*opened) return std::nullopt;
  return file_answer(request, std::move(**opened), std::move(headers));
}

// The answer for the built client file at `file`: its Brotli or gzip copy beside it (".br",
// ".gz") when the request accepts that coding and the copy exists, else the file itself.
// Nothing when no such file is there.
std::expected<std::optional<HttpResponse>, TolvekError> client_file_response(const HttpRequest& request,
                                                                             const fs::path& file) {
  HeaderList headers{{"content-type", "text/javascript; charset=utf-8"},
                     {"cache-control", "public, max-age=31536000, immutable"}};
  if (!compression_enabled()) return file_response(request, file, std::move(headers));
  headers.emplace_back("vary", "accept-encoding");
  const auto accept = request.header("accept-encoding");
  AvailableCodings available;
  for (ContentCoding coding = negotiate_coding(accept, available); coding != ContentCoding::Identity;
       coding = negotiate_coding(accept, available)) {
    fs::path copy = file;
    copy += coding_suffix(coding);
    auto opened = open_file_body(copy);
    if (!opened) return std::unexpected(TolvekError(opened.error()));
    if (*opened) {
      // A copy without its original is a leftover, never served on its own.
      if (!regular_file_exists(file)) return std::nullopt;
      headers.emplace_back("content-encoding", std::string(coding_name(coding)));
      return file_answer(request, std::move(**opened), std::move(headers));
    }
    (coding == ContentCoding::Brotli ? available.brotli : available.gzip) = false;
  }
  return file_response(request, file, std::move(headers));
}

// The smallest body compressed on the fly: below it the coding's own framing eats the gain.
constexpr std::size_t kCompressMinimum = 1024;

// True when `response` is compressed on the fly for a client that accepts it: a 200 whose body
// (HTML, JSON or JavaScript, at least `kCompressMinimum` bytes) is in memory and not coded yet,
// and that its sender did not mark "no-transform". Error answers, 206, 304 and files are not.
bool compressible(const HttpResponse& response) {
  if (response.status != 200 || response.file || response.body.size() < kCompressMinimum ||
      response.header("content-encoding")) {
    return false;
  }
  const std::string_view type = response.header("content-type").value_or("");
  const auto is = [&](std::string_view name) {
    return type.size() >= name.size() && equals_ascii_case(type.substr(0, name.size()), name) &&
           (type.size() == name.size() || type[name.size()] == ';' || type[name.size()] == ' ');
  };
  if (!is("text/html") && !is("application/json") && !is("text/javascript") && !is("application/javascript")) {
    return false;
  }
  const std::string_view caching = response.header("cache-control").value_or("");
  return caching.find("no-transform") == std::string_view::npos;
}

// Marks `response` as depending on Accept-Encoding, keeping the fields it already varies on.
void add_vary_accept_encoding(HttpResponse& response) {
  const auto vary = response.header("vary");
  if (!vary || vary->empty()) {
    response.set_header("vary", "accept-encoding");
    return;
  }
  for (std::string_view rest = *vary; !rest.empty();) {
    const std::size_t comma = rest.find(',');
    const std::string_view field = trim_ows(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (field == "*" || equals_ascii_case(field, "accept-encoding")) return;
  }
  response.set_header("vary", std::string(*vary) + ", accept-encoding");
}

// `response` with the body `encoded`, which is its body in `coding`.
void set_coding(HttpResponse& response, ContentCoding coding, std::string encoded) {
  add_vary_accept_encoding(response);
  response.body = std::move(encoded);
  response.set_header("content-encoding", std::string(coding_name(coding)));
}

// The key the page cache keeps a document's copy in `coding` under, beside the document's own
// key (request targets never hold a NUL byte).
std::string coded_page_key(const std::string& key, ContentCoding coding) {
  return key + '\0' + std::string(coding_name(coding));
}

// The page answer for the cached `document` of `key`, in `coding` when it is worth compressing;
// the compressed copy is kept beside the document, so a cached page is compressed once.
HttpResponse cached_page_answer(BuildMemo& memo, const std::string& key, std::string document,
                                ContentCoding coding) {
  HttpResponse response = html_response(200, std::move(document));
  if (coding == ContentCoding::Identity || !compressible(response)) return response;
  std::string encoded = compress_for_answer(response.body, coding);
  memo.keep_page(coded_page_key(key, coding), encoded);
  set_coding(response, coding, std::move(encoded));
  return response;
}

// The answer the page cache holds for `key` in `coding`, if any.
std::optional<HttpResponse> kept_page_answer(BuildMemo& memo, const std::string& key, ContentCoding coding) {
  if (coding != ContentCoding::Identity) {
    if (auto encoded = memo.page(coded_page_key(key, coding))) {
      HttpResponse response = html_response(200, {});
      set_coding(response, coding, std::move(*encoded));
      return response;
    }
  }
  auto document = memo.page(key);
  if (!document) return std::nullopt;
  return cached_page_answer(memo, key, std::move(*document), coding);
}

// Known crawlers, which take a page whole (some run no scripts, and none needs it early): parts
// of their user-agent, lower case.
constexpr std::string_view kCrawlerMarks[] = {"googlebot", "bingbot", "slurp", "duckduckbot", "baiduspider",
                                              "yandexbot", "facebookexternalhit", "twitterbot", "linkedinbot",
                                              "applebot", "petalbot", "crawler", "spider"};

// True when a page for `request` may be sent as it renders: a GET from a client that is not a
// known crawler, unless TOLVEK_STREAMING=0. (A renderer that cannot stream answers whole anyway.)
bool page_streaming(const HttpRequest& request) {
  if (request.method != "GET") return false;
  if (const char* setting = std::getenv("TOLVEK_STREAMING"); setting != nullptr && std::string_view(setting) == "0") {
    return false;
  }
  std::string agent(request.header("user-agent").value_or(""));
  std::ranges::transform(agent, agent.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::ranges::none_of(kCrawlerMarks, [&](std::string_view mark) { return agent.find(mark) != std::string::npos; });
}

// The fallback's work for `request`; `pass_request` decides whether the renderers get the
// request's data besides the method, path and parameters.
Async<std::expected<HttpResponse, TolvekError>> answer_request(std::shared_ptr<const AppState> state,
                                                               HttpRequest request, bool pass_request) {
  const ServerConfig& config = state->config;
  std::string path(request.path());
  if (const auto file = client_file(config, path)) {
    auto response = client_file_response(request, *file);
    if (!response) co_return std::unexpected(std::move(response.error()));
    if (*response) co_return std::move(**response);
  }
  auto snapshot = state->snapshots->current();
  if (const auto file = snapshot->may_name_public_file(path) ? public_file(config, path) : std::nullopt) {
    auto response = file_response(request, *file, {{"content-type", std::string(public_content_type(*file))}});
    if (!response) co_return std::unexpected(std::move(response.error()));
    if (*response) co_return std::move(**response);
  }

  auto routes = snapshot_routes(std::move(snapshot));
  if (!routes) co_return std::unexpected(std::move(routes.error()));
  const auto match = find_route(routes->manifest().routes, path);
  if (!match) {
    const auto not_found_file = unmatched_not_found_file(config);
    if (!not_found_file) co_return html_response(404, error_page("Route not found"));
    std::optional<std::string> data;
    if (pass_request) data = request_file_text(request);
    auto answer = co_await render_not_found_page(config, *not_found_file, std::move(path), std::move(data), routes->memo);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return html_response(answer->status, std::move(answer->document));
  }
  // Answers of the route carry its pattern, which the metrics count requests by.
  const auto of_route = [&match](HttpResponse response) {
    response.route = match->route.path;
    return response;
  };
  std::optional<std::string> data;
  if (pass_request) {
    data = request_file_text(request, forwarded_origin(request.headers, request.remote_address, state->trusted_proxies));
  }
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
  const ContentCoding coding = answer_coding(request);
  std::string key;
  if (memo && page_cache_enabled()) {
    key = BuildMemo::page_key(match->route.file, request.target);
    if (auto kept = kept_page_answer(*memo, key, coding)) co_return of_route(std::move(*kept));
  }
  const StreamOption streaming{page_streaming(request), std::nullopt};
  auto answer = co_await render_page(config, match->route, std::move(path), match->params, std::move(data),
                                            memo, streaming);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (answer->stream) {
    if (!key.empty()) {
      answer->stream->keep_when_complete([memo, key](std::string document) { memo->keep_page(key, std::move(document)); });
    }
    HttpResponse response = html_response(200, {});
    response.stream = std::move(answer->stream);
    if (compression_enabled()) {
      add_vary_accept_encoding(response);
      CodedStream coded = co_await compress_stream_if_worth_it(std::move(response.stream), coding, kCompressMinimum);
      response.stream = std::move(coded.body);
      if (coded.coding != ContentCoding::Identity) {
        response.set_header("content-encoding", std::string(coding_name(coded.coding)));
      }
    }
    co_return of_route(std::move(response));
  }
  if (answer->not_found) co_return of_route(html_response(404, error_page("Route not found")));
  if (answer->response) co_return of_route(std::move(*answer->response));
  if (!key.empty() && answer->reusable) {
    memo->keep_page(key, answer->document);
    co_return of_route(cached_page_answer(*memo, key, std::move(answer->document), coding));
  }
  co_return of_route(html_response(answer->status, std::move(answer->document)));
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

std::uint64_t public_file_probes() { return public_probes.load(std::memory_order_relaxed); }

ContentCoding answer_coding(const HttpRequest& request) {
  return compression_enabled() ? negotiate_coding(request.header("accept-encoding")) : ContentCoding::Identity;
}

HttpResponse compressed_answer(HttpResponse response, ContentCoding coding) {
  if (!compression_enabled() || !compressible(response)) return response;
  add_vary_accept_encoding(response);
  if (coding != ContentCoding::Identity) {
    std::string encoded = compress_for_answer(response.body, coding);
    set_coding(response, coding, std::move(encoded));
  }
  return response;
}

std::expected<CurrentRoutes, TolvekError> current_routes(const AppState& state) {
  return snapshot_routes(state.snapshots->current());
}

std::expected<CurrentRoutes, TolvekError> snapshot_routes(std::shared_ptr<const AppSnapshot> snapshot) {
  if (!snapshot->routes) return std::unexpected(snapshot->routes.error());
  auto memo = snapshot->memo;
  return CurrentRoutes{std::move(snapshot), std::move(memo)};
}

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
                                                               HttpRequest request) {
  const bool pass_request = state->request_options.pass_request;
  co_return co_await answer_request(std::move(state), std::move(request), pass_request);
}

Async<HttpResponse> handle_request(std::shared_ptr<const AppState> state, HttpRequest request) {
  const std::string method = request.method;
  const std::string path(request.path());
  const ContentCoding coding = answer_coding(request);
  auto response = co_await render_request(state, std::move(request));
  if (response) co_return compressed_answer(std::move(*response), coding);
  if (is_renderer_busy(response.error())) {
    auto busy = html_response(503, error_page(response.error().text()));
    busy.headers.emplace_back("retry-after", "1");
    co_return busy;
  }
  const ServerConfig& config = state->config;
  const std::string message = failure_text(config, method, path, 500, response.error());
  co_return html_response(500, config.is_dev ? dev_error_page(message, config.root) : error_page(message));
}

bool answers_with_file(const ServerConfig& config, std::string_view path) {
  const auto client = client_file(config, path);
  if (client && regular_file_exists(*client)) return true;
  const auto file = public_file(config, path);
  return file && regular_file_exists(*file);
}

bool answers_with_file(const AppState& state, std::string_view path) {
  if (!path.starts_with(kClientPrefix) && !state.snapshots->latest()->may_name_public_file(path)) return false;
  return answers_with_file(state.config, path);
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
