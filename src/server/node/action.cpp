/*
 * Serves server actions: the endpoint decodes the "path" and "name" query fields, runs the action
 * request checks with an origin rule built from trusted-proxy forwarding and the allowed origins,
 * counts the request against a per-key rate limit, then matches the page route in the current
 * snapshot's routes and runs the action module beside it through the Node action renderer. The
 * renderer's record becomes the response through action_response, or a failure diagnostic through
 * action_failed. A form post turns a plain success into a 303 back to the page. action_upload_sink
 * is consulted before the body is read and applies the same checks and the module's multipart
 * export; action_endpoint later recognises the resulting MultipartUpload sink by its type and
 * leaves the content type out of its own checks.
 */
#include "server/node/action.hpp"

#include <mutex>

#include "graph/routes.hpp"
#include "server/app_snapshot.hpp"
#include "server/guard/action_checks.hpp"
#include "server/base_path.hpp"
#include "server/failure_answer.hpp"
#include "server/guard/forwarding.hpp"
#include "server/http/query.hpp"
#include "server/http/security_headers.hpp"
#include "server/guard/multipart_upload.hpp"
#include "server/node/renderer_pool.hpp"
#include "server/node/renderer_script.hpp"
#include "graph/route_match.hpp"
#include "support/files.hpp"
#include "support/utf8.hpp"

namespace tolvek {
namespace {

namespace fs = std::filesystem;

// The record's code is narrowed to a known one by action_error_code, and a missing message reads
// "Unknown server action error".
Diagnostic action_failed(const RendererRecord& record, const fs::path& page) {
  Diagnostic diagnostic = Diagnostic::new_(action_error_code(record.code), "Server action execution failed")
                              .explain(record.message.value_or("Unknown server action error"))
                              .at_file(page);
  // The record's stack is used as the fix text. An absent stack leaves no Fix section in the
  // rendered text, as the failure tests expect.
  diagnostic.suggested_fix = record.stack;
  return diagnostic;
}

Diagnostic action_module_not_found(const fs::path& page) {
  return Diagnostic::new_("TOL1501", "Route action file was not found")
      .explain("Server actions are resolved from action.ts or action.js next to the page route.")
      .at_file(page)
      .suggest("Create action.ts beside the page and export the action handler you want to call.");
}

Diagnostic action_renderer_not_found() {
  return Diagnostic::new_("TOL1502", "Action renderer was not found")
      .explain("Tolvek could not find the Node action renderer used to execute server actions.")
      .suggest("Run from the monorepo root or install the tolvek package into the app.");
}

// action.ts beside the page, else action.js; nothing when neither is a regular file.
std::optional<fs::path> action_module(const fs::path& page) {
  // A page path with no parent has no directory to look in, so no candidate is tried.
  if (!page.has_parent_path()) return std::nullopt;
  // The order decides ties: action.ts is tried first, so it wins when both files exist.
  for (const char* name : {"action.ts", "action.js"}) {
    if (fs::path candidate = page.parent_path() / name; regular_file_exists(candidate)) return candidate;
  }
  return std::nullopt;
}

// True for a post from a `<Form>` rendered without JavaScript, whose address carries "form=1".
bool form_post(const HttpRequest& request) {
  // A query that does not decode, or a "form" value other than exactly "1", counts as an ordinary
  // script post.
  const auto fields = decode_query_fields(request.query(), {"form"});
  return fields && fields->at("form") == "1";
}

// The origin rule of the action checks: the Host's own origin, the one a trusted proxy names,
// or one of TOLVEK_ALLOWED_ORIGINS.
std::function<bool(std::string_view)> origin_also_allowed(const AppState& state, const HttpRequest& request) {
  // The forwarded origin is worked out once, when the rule is built, and captured by value.
  // `state` is captured by reference, so the returned rule is only usable while that AppState
  // lives.
  return [&state, forwarded = forwarded_origin(request.headers, request.remote_address, state.trusted_proxies)](
             std::string_view origin) {
    // An empty forwarded origin means no trusted proxy named one; it never matches, and only the
    // allowed-origins list can then pass.
    return (!forwarded.empty() && equals_ascii_case(origin, forwarded)) || state.allowed_origins.allows(origin);
  };
}

// The headers without "content-type": a multipart body that an action accepts is checked for
// everything but its type.
HeaderList without_content_type(const HeaderList& headers) {
  // Every content-type entry is dropped, whatever its letter case, so a repeated header is removed
  // as well.
  HeaderList kept;
  for (const auto& header : headers) {
    if (!equals_ascii_case(header.first, "content-type")) kept.push_back(header);
  }
  return kept;
}

// True when TOLVEK_ACTION_MULTIPART is "1" or the action module of the page at `path` lists
// `name` in its `multipart` export.
bool action_accepts_multipart(const AppState& state, const std::string& path, const std::string& name) {
  // The environment switch overrides every module's export: when it is exactly "1", every action
  // accepts multipart.
  if (const char* all = std::getenv("TOLVEK_ACTION_MULTIPART"); all != nullptr && std::string_view(all) == "1") {
    return true;
  }
  // Routes that failed to load, a path matching no route, a non-page route, a missing module or an
  // unreadable source all refuse multipart. The body is then read as an ordinary one.
  const auto manifest = state.snapshots->current()->routes;
  if (!manifest) return false;
  const auto match = find_route((*manifest)->routes, path);
  if (!match || match->route.kind != RouteKind::Page) return false;
  const auto module = action_module(match->route.file);
  if (!module) return false;
  const auto source = read_file(*module);
  return source && module_accepts_multipart(*source, name);
}

}  // namespace

std::shared_ptr<BodySink> action_upload_sink(const AppState& state, const HttpRequest& request) {
  const auto content_type = request.header("content-type");
  // A content type that is not a readable header value, or that has no multipart boundary, stays
  // on the ordinary path, where the endpoint refuses it.
  if (!content_type || !is_readable_header_value(*content_type)) return nullptr;
  auto boundary = multipart_boundary(*content_type);
  if (!boundary) return nullptr;
  // A missing or repeated "path" or "name" leaves the request to the endpoint, which answers with
  // the query rejection.
  const auto query = decode_query_fields(request.query(), {"path", "name"});
  if (!query) return nullptr;
  // A request the checks refuse anyway is read (or refused) as any other action body.
  if (validate_action_request(without_content_type(request.headers), 0, origin_also_allowed(state, request))) {
    return nullptr;
  }
  if (!action_accepts_multipart(state, query->at("path"), query->at("name"))) return nullptr;
  return std::make_shared<MultipartUpload>(std::move(*boundary), std::string(*content_type),
                                           upload_limit_from_environment());
}

HttpResponse form_answer(HttpResponse answer, std::string_view page_path) {
  // Example: a 201 with no location becomes a 303 to `page_path`. A 303 that already has a
  // location, or a 429, is returned unchanged.
  if (answer.status < 200 || answer.status > 299 || answer.header("location")) return answer;
  HttpResponse back{303, {}, {}};
  back.headers.emplace_back("location", std::string(page_path));
  return back;
}

const char* action_error_code(const std::optional<std::string>& code) {
  // The comparison is exact: "tol1503" and "TOL15030" both fall through to "TOL1500".
  for (const char* known : {"TOL1501", "TOL1502", "TOL1503"}) {
    if (code == known) return known;
  }
  return "TOL1500";
}

HttpResponse action_response(const ResponseRecord& result) {
  unsigned status = result.status.value_or(200);
  // Example: a record status of 99 or 1000 becomes 200, while 100 and 999 are kept.
  if (status < 100 || status > 999) status = 200;
  HttpResponse response = record_response(status, result);
  if (result.stream) with_body_stream(response, result.stream);
  return response;
}

Async<std::expected<HttpResponse, TolvekError>> render_server_action(ServerConfig config, std::string path,
                                                                     std::string name, std::string body,
                                                                     std::optional<ActionUpload> upload,
                                                                     std::shared_ptr<const RouteManifest> routes) {
  // Routes that are passed in are used as they are. Without them, routes are discovered under
  // app_dir, and a discovery error is returned unchanged.
  const auto manifest = given_or_discovered_routes(std::move(routes), config.app_dir);
  if (!manifest) co_return std::unexpected(manifest.error());
  const auto match = find_route((*manifest)->routes, path);
  // An unmatched path and a non-page route are answers (404 and 405), not errors, so no renderer
  // runs and the endpoint sends them with the security headers.
  if (!match) co_return text_response(404, "Route not found for action");
  const RouteEntry& route = match->route;
  if (route.kind != RouteKind::Page) co_return text_response(405, "Actions can only target page routes");
  const auto module = action_module(route.file);
  if (!module) co_return std::unexpected(action_module_not_found(route.file));

  // Setting exit_status_counts to false means the process's exit status is not consulted; the
  // record alone decides success.
  static constexpr RendererScript kActionRenderer{"action-renderer.mjs", action_renderer_not_found,
                                                  "Failed to start Node for server action execution",
                                                  /*invalid_output=*/"", /*exit_status_counts=*/false};
  RendererJob job = ActionJob{config.root, *module, std::move(name), std::move(body), std::move(path), std::move(upload)};
  // read_response_record parses the renderer's output. Records that report failure go through the
  // lambda to action_failed, which names the matched page file.
  auto result = co_await run_renderer_script(
      kActionRenderer, config.root, std::move(job),
      read_response_record, [&route](const RendererRecord& record) { return action_failed(record, route.file); },
      std::nullopt, response_streaming());
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return action_response(*result);
}

Async<HttpResponse> action_endpoint(std::shared_ptr<const AppState> state, HttpRequest request) {
  auto query = decode_query_fields(request.query(), {"path", "name"});
  // A query rejection is returned as it is, without the security headers.
  if (!query) co_return std::move(query.error());
  const auto upload = std::dynamic_pointer_cast<MultipartUpload>(request.body_sink);
  // The checks run before the rate limiter, so refused requests use none of the allowance.
  if (auto refusal = validate_action_request(upload ? without_content_type(request.headers) : request.headers,
                                             request.body.size(), origin_also_allowed(*state, request))) {
    co_return with_security_headers(std::move(*refusal));
  }
  const std::string& path = query->at("path");
  const std::string& name = query->at("name");
  // The key includes the path and the action name, so each action of a page is counted separately.
  const std::string key =
      action_rate_limit_key(request.headers, path, name, request.remote_address, state->trusted_proxies);
  if (!co_await state->rate_limit->allow(key)) co_return with_security_headers(text_response(429, "Action rate limit exceeded"));

  // Example: a body of bytes 0xFF 0xFE is not valid UTF-8, so the action receives "{}".
  std::string body = is_valid_utf8(request.body) ? std::move(request.body) : std::string("{}");
  std::optional<ActionUpload> upload_file;
  if (upload) upload_file = ActionUpload{upload->content_type(), upload->file()};
  const auto routes = state->snapshots->current()->routes;
  // (No co_await inside a conditional expression: g++ 12 miscompiles it.)
  std::expected<HttpResponse, TolvekError> response = std::unexpected(TolvekError::message(""));
  if (routes) {
    response = co_await render_server_action(state->config, path, name, std::move(body), std::move(upload_file), *routes);
  } else {
    response = std::unexpected(routes.error());
  }
  // Any failure (route loading, a missing module or renderer, or the action itself) becomes a
  // status 500 script error answer built by failure_text.
  if (!response) {
    co_return script_error_response(
        TolvekError::message(failure_text(state->config, request.method, request.path(), 500, response.error())));
  }
  // The redirect target is the page's address under the request's base path, so it points at the
  // page as the browser addresses it.
  if (form_post(request)) co_return with_security_headers(form_answer(std::move(*response), mounted_address(request.base_path, path)));
  co_return with_security_headers(std::move(*response));
}

}  // namespace tolvek
