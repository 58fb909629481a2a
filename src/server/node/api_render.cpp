#include "server/node/api_render.hpp"

#include <fmt/format.h>

#include "server/http/security_headers.hpp"
#include "server/node/renderer_pool.hpp"
#include "server/node/renderer_script.hpp"
#include "support/utf8.hpp"

namespace tolvek {
namespace {

using nlohmann::json;

Diagnostic api_failed(const RendererRecord& record, const std::filesystem::path& route_file) {
  return Diagnostic::new_("TOL1200", "API route execution failed")
      .explain(renderer_failure_explanation(record, "TOL1200", "API route failed without an error message"))
      .at_file(route_file)
      .suggest("Check the route handler export and its imports.");
}

Diagnostic api_renderer_not_found() {
  return Diagnostic::new_("TOL1202", "API renderer was not found")
      .explain("Tolvek could not find the Node API renderer used to transform and execute route handlers.")
      .suggest("Run pnpm install from the monorepo root, or install the tolvek package in the app.");
}

}  // namespace

std::expected<HttpResponse, TolvekError> api_response(const ResponseRecord& result) {
  const unsigned status = result.status.value_or(200);
  if (status < 100 || status > 999) {
    return std::unexpected(TolvekError::message("Invalid API response status: invalid status code"));
  }
  HttpResponse response = record_response(status, result);
  if (result.stream) with_body_stream(response, result.stream);
  return response;
}

Async<std::expected<HttpResponse, TolvekError>> render_api(const ServerConfig& config, const RouteEntry& route,
                                                           std::string method, std::string path,
                                                           RouteParams params,
                                                           std::optional<std::string> request) {
  static constexpr RendererScript kApiRenderer{"api-renderer.mjs", api_renderer_not_found,
                                               "Failed to start Node for API route rendering",
                                               "API route returned invalid renderer output"};
  RendererJob job = ApiJob{config.root, route.file, std::move(method), std::move(path), std::move(params)};
  auto result = co_await run_renderer_script(
      kApiRenderer, config.root, std::move(job),
      read_response_record, [&route](const RendererRecord& record) { return api_failed(record, route.file); },
      std::move(request), response_streaming());
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return api_response(*result);
}

}  // namespace tolvek
