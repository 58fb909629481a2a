/*
 * Runs a Node script that executes an API route handler, then turns its printed result into an
 * HTTP response. render_api locates the script and the Node command, passes the root, route file,
 * method, path and params as arguments, awaits the process and parses stdout. read_api_result
 * reads the shared renderer record, then the status, headers and body fields, and fails with a
 * message at the first malformed field. Only after parsing is the renderer's success checked,
 * raising TOL1200 for the route file. api_response then builds the response with a default status,
 * filtered lowercased headers and the security headers.
 */
#include "server/api_render.hpp"

#include <limits>

#include <fmt/format.h>

#include "server/renderer.hpp"
#include "server/security_headers.hpp"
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

// An absent or null status gives no value, which api_response turns into 200. A non-negative
// integer up to 65535 is accepted. 70000 yields "invalid value: 70000, ...", a negative integer
// such as -1 yields "invalid value: -1, ...", and any other type, floats included, yields "invalid
// type" with the JSON type name.
std::expected<std::optional<std::uint16_t>, std::string> read_status(const json& document) {
  const auto status = document.find("status");
  if (status == document.end() || status->is_null()) return std::nullopt;
  constexpr std::string_view kExpected = "expected a 16-bit unsigned integer for field `status`";
  if (status->is_number_unsigned()) {
    const auto value = status->get<std::uint64_t>();
    if (value <= std::numeric_limits<std::uint16_t>::max()) return static_cast<std::uint16_t>(value);
    return std::unexpected(fmt::format("invalid value: {}, {}", value, kExpected));
  }
  if (status->is_number_integer()) {
    return std::unexpected(fmt::format("invalid value: {}, {}", status->get<std::int64_t>(), kExpected));
  }
  return std::unexpected(fmt::format("invalid type: {}, {}", status->type_name(), kExpected));
}

// A missing or null headers field gives an empty map. Otherwise every value must be a string, and
// the first that is not fails the whole result, naming its header. The map orders names by bytes,
// which api_response relies on.
std::expected<std::map<std::string, std::string>, std::string> read_headers(const json& document) {
  std::map<std::string, std::string> headers;
  const auto found = document.find("headers");
  if (found == document.end() || found->is_null()) return headers;
  if (!found->is_object()) {
    return std::unexpected(fmt::format("invalid type: {}, expected an object for field `headers`", found->type_name()));
  }
  for (const auto& [name, value] : found->items()) {
    if (!value.is_string()) {
      return std::unexpected(fmt::format("invalid type: {}, expected a string for header `{}`", value.type_name(), name));
    }
    headers.emplace(name, value.get<std::string>());
  }
  return headers;
}

}  // namespace

// Fields are read in the order record, status, headers, body, and the first error message is
// returned unchanged.
std::expected<ApiRenderResult, std::string> read_api_result(std::string_view stdout_text) {
  auto record = read_renderer_record(stdout_text);
  if (!record) return std::unexpected(std::move(record.error()));
  auto status = read_status(record->document);
  if (!status) return std::unexpected(std::move(status.error()));
  auto headers = read_headers(record->document);
  if (!headers) return std::unexpected(std::move(headers.error()));
  auto body = optional_string_field(record->document, "body");
  if (!body) return std::unexpected(std::move(body.error()));
  return ApiRenderResult{std::move(*record), *status, std::move(*headers), std::move(*body)};
}

std::expected<HttpResponse, TolvekError> api_response(const ApiRenderResult& result) {
  // Statuses outside 100 to 999 are refused: 99 and 1000 fail, while 600 passes this check.
  const unsigned status = result.status.value_or(200);
  if (status < 100 || status > 999) {
    return std::unexpected(TolvekError::message("Invalid API response status: invalid status code"));
  }
  HttpResponse response = text_response(status, result.body.value_or(""));
  // Names come in byte order, so of two names that differ only in case the later one wins.
  for (const auto& [name, value] : result.headers) {
    // A header with an invalid name or value is dropped silently rather than failing the response.
    if (!valid_header_name(name) || !valid_header_value(value)) continue;
    response.set_header(lower_ascii(name), value);
  }
  return with_security_headers(std::move(response));
}

// Parameters are taken by value, so the coroutine frame owns copies that stay valid across the
// co_await.
Async<std::expected<HttpResponse, TolvekError>> render_api(ServerConfig config, RouteEntry route,
                                                           std::string method, std::string path,
                                                           RouteParams params) {
  // This is checked before any process starts, and a missing script yields TOL1202.
  const auto script = find_runtime_script(config.root, "api-renderer.mjs");
  if (!script) co_return std::unexpected(api_renderer_not_found());
  auto command = node_command(config.root);
  if (!command) co_return std::unexpected(std::move(command.error()));
  // Arguments are positional: script, project root, route file, method, path and the params as
  // JSON.
  command->args = {script->string(), config.root.string(), route.file.string(), method, path,
                   params_json(params)};

  auto output = co_await run_renderer(std::move(*command), "Failed to start Node for API route rendering");
  if (!output) co_return std::unexpected(std::move(output.error()));
  auto result = read_api_result(output->stdout_text);
  if (!result) {
    co_return std::unexpected(
        invalid_renderer_output("API route returned invalid renderer output", result.error(), *output));
  }
  // The result is parsed before the success check, because the check reads the parsed record.
  // Output that cannot be parsed is reported as invalid output even when the process failed.
  if (!renderer_succeeded(*output, result->record)) co_return std::unexpected(api_failed(result->record, route.file));
  co_return api_response(*result);
}

}  // namespace tolvek
