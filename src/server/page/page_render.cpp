/*
 * Turns a page request into HTML by running a Node renderer script beside collection of the
 * application's CSS. It reads the renderer's JSON record, then returns what `load` answered, or
 * wraps the HTML in a document. The head insert holds favicon, style element and preload links;
 * the body insert holds route data, client script and hot-reload client. A streamed render goes
 * through PageStream, which emits the document start, the pieces as they arrive, then the closing
 * part. A BuildMemo, when given, supplies kept results instead of recomputing them per request.
 */
#include "server/page/page_render.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "graph/validation.hpp"
#include "server/app_snapshot.hpp"
#include "server/base_path.hpp"
#include "server/live/hot_reload.hpp"
#include "server/node/client_bundle.hpp"
#include "server/page/css.hpp"
#include "server/page/escaping.hpp"
#include "server/node/renderer_script.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "support/utf8.hpp"

namespace tolvek {

// Also serves as the not-found factory of the styles renderer script, so both scripts report a
// missing renderer the same way.
Diagnostic ssr_renderer_not_found() {
  return Diagnostic::new_("TOL1102", "SSR renderer was not found")
      .explain("Tolvek could not find the Node SSR renderer used to transform TSX and render React.")
      .suggest("Run pnpm install from the monorepo root, or install the tolvek package in the app.");
}

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFaviconLink = R"(<link rel="icon" type="image/png" href="/tolvek.png">)";

// The explanation falls back to a fixed message when the record carries none, and the diagnostic
// points at the page file.
Diagnostic ssr_failed(const RendererRecord& record, const fs::path& page) {
  return Diagnostic::new_("TOL1100", "React SSR failed")
      .explain(renderer_failure_explanation(record, "TOL1100", "React SSR failed without an error message"))
      .at_file(page)
      .suggest("Check the page component, its imports, and whether React dependencies are installed.");
}

// The page module as text; its bytes must be UTF-8.
std::expected<std::string, TolvekError> read_page_module(const fs::path& file) {
  // Built once so that a read failure and invalid UTF-8 carry the same message.
  const std::string failure = "Failed to read page module " + lossy_path(file);
  auto text = read_file(file);
  if (!text) return std::unexpected(TolvekError::io_error(failure, text.error()));
  if (!is_valid_utf8(*text)) return std::unexpected(TolvekError::io_error(failure, invalid_utf8_error()));
  return std::move(*text);
}

// The SSR renderer's record for the page, with the request's data when given; with
// `navigation`, the page's navigation record instead of its HTML.
Async<std::expected<SsrRenderResult, TolvekError>> run_ssr_renderer(ServerConfig config, RouteEntry route,
                                                                    std::string path, RouteParams params,
                                                                    std::optional<std::string> request,
                                                                    StreamOption streaming = {},
                                                                    bool navigation = false,
                                                                    std::shared_ptr<BuildMemo> memo = nullptr) {
  // Fixed per process: the script name, the diagnostic for a missing script, and the messages for
  // a failed start and unreadable output.
  static constexpr RendererScript kSsrRenderer{"ssr-renderer.mjs", ssr_renderer_not_found,
                                               "Failed to start Node for React SSR",
                                               "React SSR returned invalid renderer output"};
  // With a memo, the resolved files of a route file are looked up there; without one they are
  // resolved on every call.
  RouteFiles files =
      memo ? memo->route_files(config.app_dir, route.file) : resolve_route_files(config.app_dir, route.file);
  RendererJob job = PageJob{{config.root, config.app_dir, route.file, std::move(path), std::move(params),
                               std::move(files)},
                              navigation};
  // The failure lambda captures `route` by reference; coroutine parameters live in the frame, so
  // the reference holds for the whole await.
  co_return co_await run_renderer_script(
      kSsrRenderer, config.root, std::move(job), read_ssr_result,
      [&route](const RendererRecord& record) { return ssr_failed(record, route.file); }, std::move(request),
      streaming);
}

// The head and body inserts of the rendered page: CSS (the application's, then the page's CSS
// Modules), favicon, hydration data, client script, and in development the hot-reload client.
std::pair<std::string, std::string> page_inserts(const ServerConfig& config, const RouteEntry& route,
                                                 std::string_view path, const RouteParams& params,
                                                 const SsrRenderResult& rendered, std::string css,
                                                 BuildMemo* memo) {
  // Empty in production, which makes `body` add the base-path script itself.
  const std::string_view hot_reload = config.is_dev ? hmr_client_script() : std::string_view();
  const auto body = [&](std::string_view client_src) {
    // The hot-reload client, when there is one, sets the base path itself; module scripts run
    // after it.
    return (hot_reload.empty() ? base_path_script(config.base_path) : std::string()) +
           body_insert(params, path, client_src, hot_reload);
  };
  // When the render brought no CSS Modules, the memo's head for the application CSS is reused
  // whole, skipping the favicon check and the manifest read.
  if (memo && !rendered.css) {
    return {memo->page_head(config, route, css),
            body(mounted_address(config.base_path, memo->client_address(config, route, path)))};
  }
  // Application rules first, then the page's CSS Modules, so the page's rules come later in the
  // style element.
  if (rendered.css) css += *rendered.css;
  const bool favicon = memo ? memo->favicon(config) : path_exists(config.public_dir / "tolvek.png");
  // mounted_address prefixes the configured base path to the bundle address.
  const std::string client_src = mounted_address(
      config.base_path, memo ? memo->client_address(config, route, path) : client_script_address(config, route, path));
  const std::string preload = memo ? memo->client_preload_links(config, route) : client_preload_links(config, route);
  // Preload links follow the style element inside the head insert.
  return {head_insert(favicon, css, config.base_path) + preload, body(client_src)};
}

// The document around the rendered page: CSS (the application's, then the page's CSS Modules),
// favicon, hydration data, client script, and in development the hot-reload client. `memo`,
// when given, knows the favicon and client manifest.
std::string page_document(const ServerConfig& config, const RouteEntry& route, std::string_view path,
                          const RouteParams& params, const SsrRenderResult& rendered, std::string css,
                          BuildMemo* memo = nullptr) {
  auto [head, body] = page_inserts(config, route, path, params, rendered, std::move(css), memo);
  // Dereferences `html`: callers reach here only after checking that the renderer gave HTML.
  return assemble_document(*rendered.html, head, body);
}

// The application's style sheet: `memo`'s when it kept one, else collected (and kept there).
// When the snapshot of the application the io_context serves is of this root and build, it
// collects it, once per snapshot, for every request that needs it (production's first requests
// too: each of a burst of them ran the Tailwind CLI, tied to its own client).
Async<std::expected<std::string, TolvekError>> page_css(std::shared_ptr<BuildMemo> memo, fs::path root,
                                                        fs::path app_dir) {
  if (memo) {
    // A kept sheet ends the work at once, without touching the io_context's snapshot.
    if (auto kept = memo->css()) co_return std::move(*kept);
  }
  // The io_context running this coroutine identifies which application snapshot is current.
  auto& context = boost::asio::query(co_await boost::asio::this_coro::executor, boost::asio::execution::context);
  const auto snapshot = latest_app_snapshot(context);
  // All three must match, so a snapshot of another root, app directory or build never supplies
  // this sheet.
  if (snapshot && snapshot->memo == memo && snapshot->root == root && snapshot->app_dir == app_dir) {
    co_return co_await snapshot->css();
  }
  auto collected = co_await collect_css(std::move(root), std::move(app_dir));
  // Only a successful collection is kept; a failed one is retried on the next request.
  if (memo && collected) memo->keep_css(*collected);
  co_return collected;
}

}  // namespace

// Reads the record, then "html" and "css", then the optional fields. The first bad field's message
// is returned, and a null field counts as absent.
std::expected<SsrRenderResult, std::string> read_ssr_result(std::string_view stdout_text) {
  auto record = read_renderer_record(stdout_text);
  if (!record) return std::unexpected(std::move(record.error()));
  auto html = optional_string_field(record->document, "html");
  if (!html) return std::unexpected(std::move(html.error()));
  auto css = optional_string_field(record->document, "css");
  if (!css) return std::unexpected(std::move(css.error()));
  SsrRenderResult result{std::move(*record), std::move(*html), std::move(*css), std::nullopt, false};
  const auto& document = result.record.document;
  if (const auto not_found = document.find("notFound"); not_found != document.end() && !not_found->is_null()) {
    if (!not_found->is_boolean()) {
      return std::unexpected(
          fmt::format("invalid type: {}, expected a boolean for field `notFound`", not_found->type_name()));
    }
    result.not_found = not_found->get<bool>();
  }
  if (const auto page_status = document.find("pageStatus"); page_status != document.end() && !page_status->is_null()) {
    // Only the integers 404 and 500 pass. For example, 302 or 404.5 fails with the value dumped
    // into the message.
    if (!page_status->is_number_integer() || (*page_status != 404 && *page_status != 500)) {
      return std::unexpected(fmt::format("invalid value: {}, expected 404 or 500 for field `pageStatus`",
                                         page_status->dump()));
    }
    result.page_status = page_status->get<unsigned>();
  }
  // Any non-null "status" makes the whole record be read as a response; its error is passed
  // through unchanged.
  if (const auto status = document.find("status"); status != document.end() && !status->is_null()) {
    auto answer = response_record_of(result.record);
    if (!answer) return std::unexpected(std::move(answer.error()));
    result.answer = std::move(*answer);
  }
  return result;
}

Async<std::expected<std::string, TolvekError>> render_page_styles(ServerConfig config, RouteEntry route,
                                                                  std::string path, RouteParams params) {
  static constexpr RendererScript kStylesRenderer{"styles-renderer.mjs", ssr_renderer_not_found,
                                                  "Failed to start Node for the page's styles",
                                                  "The page's styles renderer returned invalid renderer output"};
  RendererJob job = StylesJob{{config.root, config.app_dir, route.file, std::move(path), std::move(params),
                                 resolve_route_files(config.app_dir, route.file)}};
  using boost::asio::experimental::awaitable_operators::operator&&;
  // Both tasks run together and both results are awaited. The renderer's error is checked first,
  // so it wins when both fail.
  auto [modules, css] = co_await (
      run_renderer_script(kStylesRenderer, config.root, std::move(job), read_ssr_result,
                          [&route](const RendererRecord& record) { return ssr_failed(record, route.file); }) &&
      page_css(nullptr, config.root, config.app_dir));
  if (!modules) co_return std::unexpected(std::move(modules.error()));
  if (!css) co_return std::unexpected(std::move(css.error()));
  // Page CSS Modules follow the application sheet, as in a rendered page.
  if (modules->css) *css += *modules->css;
  co_return std::move(*css);
}

Async<std::expected<SsrRenderResult, TolvekError>> load_page_navigation(ServerConfig config, RouteEntry route,
                                                                        std::string path, RouteParams params,
                                                                        std::optional<std::string> request,
                                                                        std::shared_ptr<BuildMemo> memo) {
  // Same as a page render but with default streaming and the navigation flag set.
  co_return co_await run_ssr_renderer(std::move(config), std::move(route), std::move(path), std::move(params),
                                      std::move(request), {}, /*navigation=*/true, std::move(memo));
}

std::string development_client_address(std::string_view path) {
  // For example, "/blog/hello world" gives "/__tolvek/client?path=/blog/hello%20world".
  return "/__tolvek/client?path=" + url_encode_component(path);
}

// The manifest is read and parsed on every call; every failure falls back to the development
// endpoint.
std::string client_script_address(const ServerConfig& config, const RouteEntry& route, std::string_view path) {
  if (config.is_dev) return development_client_address(path);
  // A production server without a usable client manifest still hydrates, through the endpoint.
  const auto text = read_file(config.client_dir / "manifest.json");
  if (!text) return development_client_address(path);
  const auto manifest = parse_client_asset_manifest(*text);
  if (!manifest) return development_client_address(path);
  for (const ClientAssetRoute& entry : manifest->routes) {
    // Matches the route's URL pattern, not the request path, so all requests of one dynamic route
    // share a bundle; the first match wins.
    if (entry.path == route.path) return entry.src;
  }
  return development_client_address(path);
}

std::string modulepreload_links(const std::vector<std::string>& addresses) {
  std::string links;
  for (const std::string& address : addresses) {
    // Each address is HTML-escaped because it lands inside a quoted attribute.
    links += fmt::format(R"(<link rel="modulepreload" href="{}">)", escape_html(address));
  }
  return links;
}

std::vector<std::string> client_preload_addresses(const ServerConfig& config, const RouteEntry& route) {
  if (config.is_dev) return {};
  const auto text = read_file(config.client_dir / "manifest.json");
  if (!text) return {};
  const auto manifest = parse_client_asset_manifest(*text);
  if (!manifest) return {};
  const ClientAssetRoute* entry = find_asset_route(*manifest, route.path);
  if (entry == nullptr) return {};
  std::vector<std::string> addresses;
  // Each manifest address gets the base path, in manifest order.
  for (const std::string& address : entry->preload) addresses.push_back(mounted_address(config.base_path, address));
  return addresses;
}

std::string client_preload_links(const ServerConfig& config, const RouteEntry& route) {
  return modulepreload_links(client_preload_addresses(config, route));
}

std::string head_insert(bool favicon, std::string_view css, std::string_view base_path) {
  // With a base path of "/app", the link points to "/app/tolvek.png"; without a base path the
  // root-relative link is used. The CSS goes into the style element unescaped.
  if (favicon && !base_path.empty()) {
    return fmt::format(R"(<link rel="icon" type="image/png" href="{}/tolvek.png"><style data-tolvek-css>{}</style>)",
                       base_path, css);
  }
  return fmt::format("{}<style data-tolvek-css>{}</style>", favicon ? kFaviconLink : "", css);
}

std::string body_insert(const RouteParams& params, std::string_view path, std::string_view client_src,
                        std::string_view hot_reload_script) {
  // The path goes through lossy UTF-8 so invalid bytes still produce a valid JSON string.
  const std::string path_json = ordered_json(lossy_utf8(path)).dump();
  return fmt::format(
      "<script>globalThis.__TOLVEK_ROUTE_PARAMS__ = {};globalThis.__TOLVEK_REQUEST_PATH__ = {};</script>"
      "<script type=\"module\" src=\"{}\"></script>{}",
      safe_json_for_script(params_json(params)), safe_json_for_script(path_json), client_src, hot_reload_script);
}

std::string document_start(std::string_view shell, std::string_view head) {
  // Without "<html", the text is a fragment and follows a fixed shell ending in "<body>"; the
  // caller adds the closing tags.
  const auto html_tag = find_ascii_case(shell, "<html");
  if (!html_tag) {
    return fmt::format(
        "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
        "content=\"width=device-width, initial-scale=1\">{}</head><body>{}",
        head, shell);
  }
  // "<head" also matches the start of "<header": such a document gets the insert at its end.
  if (find_ascii_case(shell, "<head")) return insert_before_ascii_case(shell, "</head>", head);
  if (const auto body_tag = find_ascii_case(shell, "<body")) {
    return fmt::format("{}<head>{}</head>{}", shell.substr(0, *body_tag), head, shell.substr(*body_tag));
  }
  // Searching from the "<html" match finds the end of that tag, not an earlier ">".
  if (const std::size_t tag_end = shell.find('>', *html_tag); tag_end != std::string_view::npos) {
    return fmt::format("{}<head>{}</head>{}", shell.substr(0, tag_end + 1), head, shell.substr(tag_end + 1));
  }
  // With no ">" after "<html", the head insert is dropped and the shell returned unchanged.
  return std::string(shell);
}

PageStream::PageStream(std::shared_ptr<WorkerStream> body, std::string head, std::string body_insert)
    : body_(std::move(body)), head_(std::move(head)), body_insert_(std::move(body_insert)) {}

// A state machine: Shell turns the worker's first piece into the document start, Body forwards
// later pieces, and Done yields nothing. Every emitted piece is noted for keeping.
Async<std::optional<std::string>> PageStream::next() {
  if (stage_ == Stage::Done) co_return std::nullopt;
  auto piece = co_await body_->next();
  if (stage_ == Stage::Shell) {
    stage_ = Stage::Body;
    // No first piece and an incomplete worker means the render was cut short: nothing is sent at
    // all.
    if (!piece && !body_->complete()) {
      stage_ = Stage::Done;
      co_return std::nullopt;
    }
    const std::string shell = piece.value_or("");
    // Decided from the first piece only; it later chooses between the trailer's tail and the
    // fragment's closing tags.
    whole_ = find_ascii_case(shell, "<html").has_value();
    std::string start = document_start(shell, head_);
    note(start);
    if (piece) co_return start;
    // An empty body: the document closes at once, after its start.
    std::string end = start + body_insert_ + (whole_ ? "" : "</body></html>");
    stage_ = Stage::Done;
    co_return end;
  }
  if (piece) {
    note(*piece);
    co_return piece;
  }
  stage_ = Stage::Done;
  // A worker that stopped early ends the stream without the body insert or closing tags.
  if (!body_->complete()) co_return std::nullopt;
  const auto tail = body_->trailer().find("tail");
  // A whole document takes its closing text from the trailer's "tail" string, or none when it is
  // missing or not a string.
  std::string closing = whole_ ? (tail != body_->trailer().end() && tail->is_string() ? tail->get<std::string>() : "")
                               : "</body></html>";
  std::string end = body_insert_ + closing;
  note(end);
  // note appends while the kept text is within the limit, so one piece can push it past. For
  // example, 16 MiB minus 1 byte plus a 10-byte piece is not handed over.
  if (keep_ && body_->reusable() && kept_.size() <= kMaxKeptStreamBytes) keep_(std::move(kept_));
  co_return end;
}

// A finished stream reports ready, so the final empty result never waits on the worker.
bool PageStream::ready() const { return stage_ == Stage::Done || body_->ready(); }

bool PageStream::complete() const { return body_->complete(); }

// Must be set before the first next(), since pieces are noted only while `keep_` is set.
void PageStream::keep_when_complete(std::function<void(std::string)> keep) { keep_ = std::move(keep); }

void PageStream::note(const std::string& piece) {
  if (keep_ && kept_.size() <= kMaxKeptStreamBytes) kept_ += piece;
}

std::string assemble_document(std::string_view html, std::string_view head, std::string_view body) {
  // A fragment gets the shell start, then the body insert and closing tags appended.
  if (!find_ascii_case(html, "<html")) return fmt::format("{}{}</body></html>", document_start(html, head), body);
  // In a whole document, the body insert goes before the first "</body>" in any letter case, or at
  // the end when there is none.
  return insert_before_ascii_case(document_start(html, head), "</body>", body);
}

Async<std::expected<PageAnswer, TolvekError>> render_page(ServerConfig config, RouteEntry route, std::string path,
                                                          RouteParams params, std::optional<std::string> request,
                                                          std::shared_ptr<BuildMemo> memo, StreamOption streaming) {
  // The module text is read at most once per memo and file. The check only looks for the substring
  // "export default".
  if (!memo || !memo->module_checked(route.file)) {
    const auto module_text = read_page_module(route.file);
    if (!module_text) co_return std::unexpected(module_text.error());
    if (module_text->find("export default") == std::string::npos) {
      co_return std::unexpected(missing_default_export(route.file));
    }
    // Marked only after passing, so a failing module is read again on every request.
    if (memo) memo->mark_module_checked(route.file);
  }
  // The style sheet a production build kept is at hand: the render alone is awaited, without a
  // second task beside it for a copy.
  std::expected<SsrRenderResult, TolvekError> result;
  std::expected<std::string, TolvekError> css;
  // With a kept sheet, only the render is awaited; otherwise the render and the CSS collection run
  // together.
  if (auto kept = memo ? memo->css() : std::nullopt) {
    css = std::move(*kept);
    result = co_await run_ssr_renderer(config, route, path, params, std::move(request), streaming,
                                       /*navigation=*/false, memo);
  } else {
    using boost::asio::experimental::awaitable_operators::operator&&;
    auto [rendered, collected] = co_await (run_ssr_renderer(config, route, path, params, std::move(request), streaming,
                                                            /*navigation=*/false, memo) &&
                                           page_css(memo, config.root, config.app_dir));
    result = std::move(rendered);
    css = std::move(collected);
  }
  // A render error wins over a CSS error.
  if (!result) co_return std::unexpected(std::move(result.error()));
  if (result->stream) {
    // Dropping the stream (a CSS failure) stops the render.
    if (!css) co_return std::unexpected(std::move(css.error()));
    auto [head, body] = page_inserts(config, route, path, params, *result, std::move(*css), memo.get());
    PageAnswer answer;
    // The stream takes the finished head and body inserts; the document start is built from its
    // first piece.
    answer.stream = std::make_shared<PageStream>(std::move(result->stream), std::move(head), std::move(body));
    co_return answer;
  }
  // An answer from `load` replaces the page, so a CSS failure does not stand in its way.
  if (result->not_found) co_return PageAnswer{{}, std::nullopt, true};
  if (result->answer) {
    // A response without a status counts as 200; codes outside 100 to 999 are refused.
    const unsigned status = result->answer->status.value_or(200);
    if (status < 100 || status > 999) {
      co_return std::unexpected(TolvekError::message("Invalid page response status: invalid status code"));
    }
    co_return PageAnswer{{}, record_response(status, *result->answer), false};
  }
  if (!result->html) co_return std::unexpected(TolvekError::message("React SSR completed without HTML"));
  if (!css) co_return std::unexpected(std::move(css.error()));
  co_return PageAnswer{page_document(config, route, path, params, *result, std::move(*css), memo.get()),
                      std::nullopt, false, result->reusable && !result->page_status,
                      result->page_status.value_or(200)};
}

std::optional<fs::path> unmatched_not_found_file(const ServerConfig& config) {
  // With a custom renderer set through the environment, no not-found file is offered.
  if (std::getenv("TOLVEK_SSR_RENDERER") != nullptr) return std::nullopt;
  fs::path file = config.app_dir / "not-found.tsx";
  if (!regular_file_exists(file)) return std::nullopt;
  return file;
}

Async<std::expected<PageAnswer, TolvekError>> render_not_found_page(ServerConfig config, fs::path file,
                                                                    std::string path,
                                                                    std::optional<std::string> request,
                                                                    std::shared_ptr<BuildMemo> memo) {
  // A page route built for the file alone, with no URL pattern, run on Node.
  RouteEntry route{"app/not-found", "", RouteKind::Page, std::move(file), {}, {}, {}, RouteRuntime::Node};
  using boost::asio::experimental::awaitable_operators::operator&&;
  // No streaming, navigation or memo for the render; the memo is used only for the CSS.
  auto [result, css] = co_await (run_ssr_renderer(config, route, path, RouteParams{}, std::move(request)) &&
                                 page_css(memo, config.root, config.app_dir));
  if (!result) co_return std::unexpected(std::move(result.error()));
  if (!result->html) co_return std::unexpected(TolvekError::message("React SSR completed without HTML"));
  if (!css) co_return std::unexpected(std::move(css.error()));
  if (result->css) *css += *result->css;
  const bool favicon = memo ? memo->favicon(config) : path_exists(config.public_dir / "tolvek.png");
  const std::string_view hot_reload = config.is_dev ? hmr_client_script() : std::string_view();
  // Only an explicit 500 keeps its status; any other or absent value becomes 404.
  const unsigned status = result->page_status.value_or(404) == 500 ? 500 : 404;
  // The body insert holds only the base-path script or the hot-reload client: no route data and no
  // client bundle.
  co_return PageAnswer{assemble_document(*result->html, head_insert(favicon, *css, config.base_path),
                                        hot_reload.empty() ? base_path_script(config.base_path) : std::string(hot_reload)),
                      std::nullopt,
                      false, false, status};
}

}  // namespace tolvek
