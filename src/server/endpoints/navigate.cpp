#include "server/endpoints/navigate.hpp"

#include <ranges>
#include <utility>
#include <vector>

#include "server/base_path.hpp"
#include "server/failure_answer.hpp"
#include "server/http/query.hpp"
#include "server/http/security_headers.hpp"
#include "server/page/page_render.hpp"
#include "server/node/renderer.hpp"
#include "server/node/request_file.hpp"
#include "server/request_handling.hpp"
#include "graph/route_match.hpp"
#include "support/json.hpp"
#include "support/utf8.hpp"

namespace tolvek {
namespace {

// `body` as an uncacheable JSON answer with `status`.
HttpResponse json_answer(unsigned status, const ordered_json& body) {
  HttpResponse response{status, {}, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
  response.headers.emplace_back("content-type", "application/json; charset=utf-8");
  response.headers.emplace_back("cache-control", "no-store");
  return with_security_headers(std::move(response));
}

HttpResponse kind_answer(unsigned status, std::string_view kind) {
  return json_answer(status, ordered_json{{"kind", kind}});
}

// The failure of a navigation: its status, and the failure's text in development only. The
// failure is logged either way.
HttpResponse failure_answer(const AppState& state, const HttpRequest& request, const TolvekError& error) {
  const unsigned status = is_renderer_busy(error) ? 503 : 500;
  const std::string text = failure_text(state.config, request.method, request.path(), status, error);
  ordered_json body{{"kind", "error"}, {"status", status}};
  if (state.config.is_dev) body["message"] = text;
  return json_answer(status, body);
}

// True for a path the router may ask about: one of this server's own ("/", not "//", which a
// browser reads as another host), without control characters.
bool is_origin_path(std::string_view target) {
  if (!target.starts_with('/') || target.starts_with("//")) return false;
  for (const char c : target) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// The route parameters of `match` as the router receives them.
ordered_json params_of(const RouteMatch& match) {
  ordered_json params = ordered_json::object();
  for (const auto& [name, value] : match.params) params[lossy_utf8(name)] = lossy_utf8(value);
  return params;
}

// The address, as the browser asks for it, of the client bundle of the page `match` found.
std::string script_of(const AppState& state, const CurrentRoutes& routes, const RouteMatch& match, std::string_view path) {
  return mounted_address(state.config.base_path, routes.memo ? routes.memo->client_address(state.config, match.route, path)
                                                             : client_script_address(state.config, match.route, path));
}

// The answer for a page whose navigation record the renderer gave.
HttpResponse page_answer(const AppState& state, const CurrentRoutes& routes, const RouteMatch& match,
                         std::string_view path, const SsrRenderResult& result) {
  const nlohmann::json& navigation = result.record.document.at("navigation");
  ordered_json params = params_of(match);
  const std::string script = script_of(state, routes, match, path);
  ordered_json body = ordered_json::object();
  body["kind"] = "page";
  body["route"] = lossy_utf8(match.route.path);
  body["params"] = std::move(params);
  body["searchParams"] = ordered_json(navigation.value("searchParams", nlohmann::json::object()));
  body["pageData"] = ordered_json(navigation.value("pageData", nlohmann::json()));
  body["script"] = script;
  body["css"] = result.css.value_or("");
  body["layouts"] = ordered_json(navigation.value("layouts", nlohmann::json::array()));
  return json_answer(200, body);
}

// The "path" of a navigation query without its fragment, or the answer that refuses the query.
std::expected<std::string, HttpResponse> navigation_target(const HttpRequest& request) {
  auto query = decode_query_fields(request.query(), {"path"});
  if (!query) return std::unexpected(std::move(query.error()));
  std::string target = query->at("path");
  target = target.substr(0, target.find('#'));
  if (!is_origin_path(target)) return std::unexpected(json_answer(400, ordered_json{{"kind", "error"}, {"status", 400}}));
  return target;
}

// The endpoint's answer before compression.
Async<HttpResponse> navigation_answer(std::shared_ptr<const AppState> state, HttpRequest request) {
  auto checked_target = navigation_target(request);
  if (!checked_target) co_return std::move(checked_target.error());
  const std::string& target = *checked_target;

  auto routes = current_routes(*state);
  if (!routes) co_return failure_answer(*state, request, routes.error());
  // Matched as the document request for the same target would be: by its undecoded path.
  HttpRequest page_request = request;
  page_request.method = "GET";
  page_request.target = target;
  const std::string path(page_request.path());
  const auto match = find_route(routes->manifest().routes, path);
  if (!match) co_return kind_answer(404, "not-found");
  if (match->route.kind != RouteKind::Page) co_return kind_answer(200, "document");
  if (state->dev_validation) {
    if (auto checked = state->dev_validation->check(state->config.root, match->route); !checked) {
      co_return failure_answer(*state, request, checked.error());
    }
  }
  std::optional<std::string> data;
  if (state->request_options.pass_request) data = request_file_text(page_request);
  auto result = co_await load_page_navigation(state->config, match->route, path, match->params, std::move(data),
                                            routes->memo);
  if (!result) co_return failure_answer(*state, request, result.error());
  if (result->not_found) co_return kind_answer(404, "not-found");
  if (result->answer) {
    const unsigned status = result->answer->status.value_or(200);
    const auto location = result->answer->headers.find("location");
    // A redirect that sets cookies is left to the document load, which sets them.
    if (status >= 300 && status < 400 && location != result->answer->headers.end() &&
        result->answer->set_cookies.empty()) {
      co_return json_answer(200, ordered_json{{"kind", "redirect"}, {"status", status}, {"location", location->second}});
    }
    co_return kind_answer(200, "document");
  }
  const auto navigation = result->record.document.find("navigation");
  if (navigation == result->record.document.end() || !navigation->is_object()) {
    co_return kind_answer(200, "document");
  }
  co_return page_answer(*state, *routes, *match, path, *result);
}

// Which page `target` (an origin-form path and query) is, by matching alone: the status and
// body of navigate-route's answer for it.
std::pair<unsigned, ordered_json> route_of(const AppState& state, const CurrentRoutes& routes, std::string target) {
  // A request of the target alone: its path is read the way the request's own would be.
  HttpRequest page_request;
  page_request.target = std::move(target);
  const std::string path(page_request.path());
  const auto match = find_route(routes.manifest().routes, path);
  if (!match) return {404, ordered_json{{"kind", "not-found"}}};
  if (match->route.kind != RouteKind::Page) return {200, ordered_json{{"kind", "document"}}};
  ordered_json body = ordered_json::object();
  body["kind"] = "page";
  body["route"] = lossy_utf8(match->route.path);
  body["params"] = params_of(*match);
  body["script"] = script_of(state, routes, *match, path);
  body["preload"] = routes.memo ? routes.memo->client_preload_addresses(state.config, match->route)
                                : client_preload_addresses(state.config, match->route);
  return {200, std::move(body)};
}

}  // namespace

Async<HttpResponse> navigate_route_endpoint(std::shared_ptr<const AppState> state, HttpRequest request) {
  auto target = navigation_target(request);
  if (!target) co_return std::move(target.error());
  auto routes = current_routes(*state);
  if (!routes) co_return failure_answer(*state, request, routes.error());
  auto [status, body] = route_of(*state, *routes, std::move(*target));
  co_return json_answer(status, body);
}

Async<HttpResponse> navigate_routes_endpoint(std::shared_ptr<const AppState> state, HttpRequest request) {
  auto query = decode_query_fields(request.query(), {"paths"});
  if (!query) co_return std::move(query.error());
  std::vector<std::string> paths;
  for (const auto line : std::views::split(std::string_view(query->at("paths")), '\n')) paths.emplace_back(std::string_view(line));
  if (paths.size() > kNavigateRoutesLimit) co_return json_answer(400, ordered_json{{"kind", "error"}, {"status", 400}});
  auto routes = current_routes(*state);
  if (!routes) co_return failure_answer(*state, request, routes.error());
  ordered_json answers = ordered_json::array();
  for (std::string& path : paths) {
    path = path.substr(0, path.find('#'));
    if (!is_origin_path(path)) {
      answers.push_back(ordered_json{{"kind", "error"}, {"status", 400}});
      continue;
    }
    answers.push_back(route_of(*state, *routes, std::move(path)).second);
  }
  co_return compressed_answer(json_answer(200, ordered_json{{"routes", std::move(answers)}}), answer_coding(request));
}

Async<HttpResponse> navigate_endpoint(std::shared_ptr<const AppState> state, HttpRequest request) {
  const ContentCoding coding = answer_coding(request);
  co_return compressed_answer(co_await navigation_answer(std::move(state), std::move(request)), coding);
}

}  // namespace tolvek
