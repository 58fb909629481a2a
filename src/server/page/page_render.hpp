#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "diagnostics/error.hpp"
#include "graph/routes.hpp"
#include "server/http/async.hpp"
#include "server/page/build_memo.hpp"
#include "server/node/renderer_pool.hpp"
#include "server/node/renderer_record.hpp"
#include "graph/route_match.hpp"
#include "server/server_config.hpp"

namespace tolvek {

/// What "ssr-renderer.mjs" prints: the common result fields and the rendered HTML (a fragment
/// or a whole document), absent when the renderer gave none. The package's renderer answers
/// instead of rendering when the page's `load` returned a Response (a redirect: "status" and the
/// response fields of an API record) or `notFound()` ("notFound": true). "css" holds the compiled
/// rules of the CSS Modules the page's modules import, which belong to this page alone.
struct SsrRenderResult {
  RendererRecord record;  // "ok", "code", "message", "stack"
  std::optional<std::string> html;
  std::optional<std::string> css;
  std::optional<ResponseRecord> answer;  // present when the record has a "status"
  bool not_found = false;
  bool reusable = false;  // the warm worker's word: only the path and query shaped the html
  // "pageStatus": the html is a boundary shown in place of the page (not-found.tsx: 404,
  // error.tsx: 500), answered with this status.
  std::optional<unsigned> page_status;
  // A warm worker sent the page in pieces ("streamed": true, no "html"): its body.
  std::shared_ptr<WorkerStream> stream;
};

/// TOL1102: the runtime package's renderer scripts could not be found.
Diagnostic ssr_renderer_not_found();

/// Reads the SSR renderer's standard output strictly (one JSON object, duplicate keys refused,
/// "ok" a boolean, "html", "css", "code", "message", "stack" strings or null, "notFound" a boolean or
/// null, "pageStatus" 404, 500 or null, and with a "status" the response fields of
/// `read_response_record`). The error is the reader's message.
std::expected<SsrRenderResult, std::string> read_ssr_result(std::string_view stdout_text);

/// The text of the page's style element, without rendering the page: the application's style
/// sheets (`collect_css`) followed by the rules of the CSS Modules the page's modules import,
/// which "styles-renderer.mjs" gives. Fails as `collect_css` does, with TOL1102 (no renderer),
/// the `Io` error "Failed to start Node for the page's styles", the invalid-output error quoting
/// both streams, or TOL1100 for a renderer that failed (the page's modules do not build).
Async<std::expected<std::string, TolvekError>> render_page_styles(ServerConfig config, RouteEntry route,
                                                                  std::string path, RouteParams params);

/// Runs the SSR renderer for the page `route` as `render_page` does, as a navigation job (a
/// renderer of its own process gets TOLVEK_PAGE_MODE=navigation): the package's renderer then runs the page's `load` (when it has
/// a server module) but renders no HTML, and its record holds "navigation" (the layout chain,
/// the query and the page data) and "css" (the page's CSS Modules), or the answer `load` gave
/// instead (`answer`, `not_found`). A renderer that ignores the mode gives its usual record.
/// Fails as `render_page` does, except that no HTML is required and no page module is read.
/// `memo`, when given, keeps the route's resolved files.
Async<std::expected<SsrRenderResult, TolvekError>> load_page_navigation(ServerConfig config, RouteEntry route,
                                                                        std::string path, RouteParams params,
                                                                        std::optional<std::string> request,
                                                                        std::shared_ptr<BuildMemo> memo = nullptr);

/// "/__tolvek/client?path=" and the request path encoded with `url_encode_component`.
std::string development_client_address(std::string_view path);

/// The address of the page's hydration bundle. Development: "/__tolvek/client?path=" and the
/// encoded request path. Production: the "src" of the first entry of <client_dir>/manifest.json
/// whose "path" is the route's URL pattern, falling back to the development address when the
/// manifest is missing, unreadable, invalid or has no such entry.
std::string client_script_address(const ServerConfig& config, const RouteEntry& route, std::string_view path);

/// The fragment placed before "</head>": the favicon link (to `base_path` + "/tolvek.png") when
/// `favicon`, then the style element holding `css` (present even when `css` is empty).
std::string head_insert(bool favicon, std::string_view css, std::string_view base_path = {});

/// `<link rel="modulepreload" href="...">` for each of `addresses`, in order; "" for none.
std::string modulepreload_links(const std::vector<std::string>& addresses);

/// The addresses of the shared chunks `route`'s production bundle imports, as the client
/// manifest under `config.client_dir` lists them, nearest first; none in development, without a
/// usable manifest, or for a page built without shared chunks. Addresses carry
/// `config.base_path`.
std::vector<std::string> client_preload_addresses(const ServerConfig& config, const RouteEntry& route);

/// The modulepreload links of the shared chunks `route`'s production bundle imports, as the
/// client manifest under `config.client_dir` lists them; "" in development, without a usable
/// manifest, or for a page built without shared chunks. Addresses carry `config.base_path`.
std::string client_preload_links(const ServerConfig& config, const RouteEntry& route);

/// The fragment placed before "</body>": the route parameters and request path as script-safe
/// JSON, the module script loading `client_src`, then `hot_reload_script` (empty in production).
std::string body_insert(const RouteParams& params, std::string_view path, std::string_view client_src,
                        std::string_view hot_reload_script);

/// The HTML document around the rendered `html`. A whole document (one containing "<html", in
/// any letter case) gets `head` before "</head>" (or a head element of its own before "<body",
/// or right after the html start tag) and `body` before "</body>" (appended when missing); a
/// fragment is wrapped in the document shell with lang "en", charset and viewport.
std::string assemble_document(std::string_view html, std::string_view head, std::string_view body);

/// The start of the document around a streamed page whose first piece (its shell) is `shell`: a
/// whole document (holding "<html") gets `head` as `assemble_document` places it; a fragment is
/// placed after the document shell's start, up to and including "<body>".
std::string document_start(std::string_view shell, std::string_view head);

/// The document of a streamed page, sent as it renders: the shell with `head` in place
/// (`document_start`), each later piece as it comes, and last `body` followed by the closing
/// tags (the renderer's trailer "tail" for a whole document, "</body></html>" for a fragment).
/// A body cut short ends without them, and is not complete.
class PageStream final : public BodyStream {
 public:
  PageStream(std::shared_ptr<WorkerStream> body, std::string head, std::string body_insert);
  Async<std::optional<std::string>> next() override;
  bool ready() const override;
  bool complete() const override;
  /// Calls `keep` with the whole document once it has been sent complete, when the renderer said
  /// it depended on nothing but the request's target and it is at most `kMaxKeptStreamBytes`.
  void keep_when_complete(std::function<void(std::string)> keep);

  static constexpr std::size_t kMaxKeptStreamBytes = 16u << 20;

 private:
  void note(const std::string& piece);

  std::shared_ptr<WorkerStream> body_;
  std::string head_;
  std::string body_insert_;
  enum class Stage { Shell, Body, Done } stage_ = Stage::Shell;
  bool whole_ = false;
  std::function<void(std::string)> keep_;
  std::string kept_;
};

/// What a page request ends in: the page's document, or what its `load` answered instead.
struct PageAnswer {
  std::string document;                 // the HTML document, when neither of the others is set
  std::optional<HttpResponse> response;  // `load` returned a Response (a redirect)
  bool not_found = false;                // `load` returned `notFound()`
  // The document depends on nothing but the route and the request's target (path and query),
  // as the package's renderer reported from a warm worker.
  bool reusable = false;
  unsigned status = 200;  // 404 or 500 when a not-found or error boundary stands for the page
  // The page streams: the document is sent from here as it renders (`document` is empty).
  std::shared_ptr<PageStream> stream;
};

/// The page `route` for the request `path`: the page module must hold "export default" (else
/// TOL1004, before any process runs); then the SSR renderer renders it (with the request's data
/// for the package's renderer: `request`, the text of `request_file_text`, absent when the
/// renderer gets only the route's file, path and parameters), and its document gets the CSS of
/// the application (Tailwind compiled) followed by the page's CSS Modules when the renderer gave
/// any, the favicon when <public_dir>/tolvek.png exists, the hydration data and client script,
/// and in development the hot-reload client last. When the page's `load` answered instead of
/// rendering, that answer is returned as a response (the security headers applied) or as
/// `not_found`, and a CSS failure does not stand in its way. Fails with the first error met:
/// TOL1102 (no renderer), the `Io` error "Failed to start Node for React SSR", the
/// invalid-output error quoting both streams, TOL1100 (non-zero exit or "ok" false), the
/// `Message` error "React SSR completed without HTML", the CSS error, or "Invalid page response
/// status: invalid status code" for a status outside 100 to 999. With a production `memo`, the
/// default-export check, the CSS, the favicon and the client manifest come from it instead of
/// being worked out again. With `streaming`, a warm worker may send the page as it renders: the
/// answer's `stream` then carries it.
Async<std::expected<PageAnswer, TolvekError>> render_page(ServerConfig config, RouteEntry route, std::string path,
                                                          RouteParams params,
                                                          std::optional<std::string> request = std::nullopt,
                                                          std::shared_ptr<BuildMemo> memo = nullptr,
                                                          StreamOption streaming = {});

/// The application's not-found page for paths no route matches: <app_dir>/not-found.tsx, when it
/// exists and pages are rendered by the package's renderer (TOLVEK_SSR_RENDERER unset).
std::optional<std::filesystem::path> unmatched_not_found_file(const ServerConfig& config);

/// `file` (from `unmatched_not_found_file`) rendered as a page at the application root, inside
/// the root layout, for `path`: the document (CSS, favicon and, in development, the hot-reload
/// client; no hydration bundle, since no route owns the page) with status 404, or 500 when an
/// error boundary stood in for a not-found page that threw. Fails as `render_page` does.
Async<std::expected<PageAnswer, TolvekError>> render_not_found_page(ServerConfig config, std::filesystem::path file,
                                                                    std::string path,
                                                                    std::optional<std::string> request,
                                                                    std::shared_ptr<BuildMemo> memo = nullptr);

}  // namespace tolvek
