#include "server/node/client_bundle.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <ranges>

#include "graph/routes.hpp"
#include "server/app_snapshot.hpp"
#include "server/endpoints/dev/source_frame.hpp"
#include "server/failure_answer.hpp"
#include "server/http/query.hpp"
#include "server/http/security_headers.hpp"
#include "server/live/prepared_changes.hpp"
#include "server/node/renderer_script.hpp"
#include "graph/route_match.hpp"

namespace tolvek {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr std::string_view kJavaScript = "text/javascript; charset=utf-8";

// The string field `key` of `object`, which must be present and not null.
std::expected<std::string, std::string> required_string_field(const json& object, std::string_view key) {
  auto value = optional_string_field(object, key);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) return std::unexpected(fmt::format("missing field `{}`", key));
  return std::move(**value);
}

std::expected<ClientAssetRoute, std::string> read_asset_route(const json& entry) {
  if (!entry.is_object()) {
    return std::unexpected(fmt::format("invalid type: {}, expected a client asset route object", entry.type_name()));
  }
  auto path = required_string_field(entry, "path");
  if (!path) return std::unexpected(std::move(path.error()));
  auto src = required_string_field(entry, "src");
  if (!src) return std::unexpected(std::move(src.error()));
  ClientAssetRoute route{std::move(*path), std::move(*src), {}};
  if (const auto preload = entry.find("preload"); preload != entry.end()) {
    if (!preload->is_array()) {
      return std::unexpected(fmt::format("invalid type: {}, expected an array for field `preload`", preload->type_name()));
    }
    for (const json& address : *preload) {
      if (!address.is_string()) {
        return std::unexpected(fmt::format("invalid type: {}, expected a string in field `preload`", address.type_name()));
      }
      route.preload.push_back(address.get<std::string>());
    }
  }
  return route;
}

Diagnostic bundling_failed(const RendererRecord& record) {
  return Diagnostic::new_("TOL1300", "Client hydration bundling failed")
      .explain(renderer_failure_explanation(record, "TOL1300", "Client bundling failed without an error message"))
      .suggest("Check the page component, its browser-safe imports, and React dependencies.");
}

Diagnostic client_renderer_not_found() {
  return Diagnostic::new_("TOL1302", "Client renderer was not found")
      .explain("Tolvek could not find the Node client renderer used to bundle browser hydration code.")
      .suggest("Run pnpm install from the monorepo root, or install the tolvek package in the app.");
}

Diagnostic client_route_not_found() {
  return Diagnostic::new_("TOL1303", "Client route was not found")
      .explain("The browser requested a hydration bundle for a route that does not exist.")
      .suggest("Reload the page so the client bundle URL matches the current route.");
}

Diagnostic not_a_page(const RouteEntry& route) {
  return Diagnostic::new_("TOL1304", "Client bundle requested for a non-page route")
      .explain("Only page routes can produce a hydration bundle.")
      .at_file(route.file)
      .suggest("Request a client bundle for a page route instead.");
}

// The extensions of the application sources an update may hold (those the bundle compiles).
constexpr std::array<std::string_view, 6> kUpdateExtensions{".tsx", ".ts", ".mts", ".jsx", ".js", ".mjs"};

bool under(const fs::path& path, const fs::path& folder) {
  const fs::path relative = path.lexically_relative(folder);
  return !relative.empty() && *relative.begin() != ".." && !relative.is_absolute();
}

}  // namespace

std::vector<fs::path> hot_update_sources(const fs::path& root, std::string_view text) {
  std::vector<fs::path> sources;
  std::error_code error;
  const fs::path project = fs::absolute(root, error).lexically_normal();
  if (error || text.empty()) return {};
  const fs::path real_project = fs::canonical(project, error);
  if (error) return {};
  for (const auto part : std::views::split(text, '\n')) {
    if (sources.size() == kHotUpdateSourceLimit) return {};
    const fs::path path{std::string_view(part)};
    // Written as the server's messages name them: absolute, normal, inside the project and,
    // links resolved, still inside it; a source of the application, not of a package.
    if (!path.is_absolute() || path.lexically_normal() != path) return {};
    if (!under(path, project) && !under(path, real_project)) return {};
    const std::string extension = path.extension().string();
    if (std::ranges::find(kUpdateExtensions, extension) == kUpdateExtensions.end()) return {};
    const std::optional<fs::path> real = project_file(root, path.native());
    if (!real) return {};
    for (const fs::path& segment : real->lexically_relative(real_project)) {
      if (segment == "node_modules") return {};
    }
    if (std::ranges::find(sources, path) == sources.end()) sources.push_back(path);
  }
  return sources;
}

std::expected<ClientAssetManifest, std::string> parse_client_asset_manifest(std::string_view text) {
  auto document = parse_strict_json(text);
  if (!document) return std::unexpected(std::move(document.error()));
  if (!document->is_object()) {
    return std::unexpected(fmt::format("invalid type: {}, expected a client manifest object", document->type_name()));
  }
  const auto routes = document->find("routes");
  if (routes == document->end()) return std::unexpected(std::string("missing field `routes`"));
  if (!routes->is_array()) {
    return std::unexpected(fmt::format("invalid type: {}, expected an array for field `routes`", routes->type_name()));
  }
  ClientAssetManifest manifest;
  for (const json& entry : *routes) {
    auto route = read_asset_route(entry);
    if (!route) return std::unexpected(std::move(route.error()));
    manifest.routes.push_back(std::move(*route));
  }
  return manifest;
}

const ClientAssetRoute* find_asset_route(const ClientAssetManifest& manifest, std::string_view route_path) {
  for (const ClientAssetRoute& entry : manifest.routes) {
    if (entry.path == route_path) return &entry;
  }
  return nullptr;
}

std::expected<ClientRenderResult, std::string> read_client_result(std::string_view stdout_text) {
  auto record = read_renderer_record(stdout_text);
  if (!record) return std::unexpected(std::move(record.error()));
  auto script = optional_string_field(record->document, "script");
  if (!script) return std::unexpected(std::move(script.error()));
  return ClientRenderResult{std::move(*record), std::move(*script)};
}

static constexpr RendererScript kClientRenderer{"client-renderer.mjs", client_renderer_not_found,
                                                "Failed to start Node for client hydration bundling",
                                                "Client renderer returned invalid output"};

Async<std::expected<std::string, TolvekError>> render_client_bundle(ServerConfig config, std::string path,
                                                                    std::shared_ptr<const RouteManifest> routes,
                                                                    std::vector<fs::path> update) {
  const auto manifest = given_or_discovered_routes(std::move(routes), config.app_dir);
  if (!manifest) co_return std::unexpected(manifest.error());
  const auto match = find_route((*manifest)->routes, path);
  if (!match) co_return std::unexpected(client_route_not_found());
  if (match->route.kind != RouteKind::Page) co_return std::unexpected(not_a_page(match->route));
  RendererJob job = ClientBundleJob{{config.root, config.app_dir, match->route.file, std::move(path),
                                     std::move(match->params), resolve_route_files(config.app_dir, match->route.file)},
                                    std::move(update)};
  auto result = co_await run_renderer_script(
      kClientRenderer, config.root, std::move(job),
      read_client_result, [](const RendererRecord& record) { return bundling_failed(record); });
  if (!result) co_return std::unexpected(std::move(result.error()));
  if (!result->script) co_return std::unexpected(TolvekError::message("Client renderer completed without script output"));
  co_return std::move(*result->script);
}

Async<std::expected<std::optional<std::string>, TolvekError>> render_client_update(ServerConfig config,
                                                                                   std::vector<fs::path> update) {
  // The job is a local, moved in: a temporary inside the co_await expression is destroyed twice
  // by g++ 12.
  RendererJob job = ClientUpdateJob{config.root, config.app_dir, std::move(update)};
  auto result = co_await run_renderer_script(kClientRenderer, config.root, std::move(job), read_client_result,
                                             [](const RendererRecord& record) { return bundling_failed(record); });
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return std::move(result->script);
}

Async<HttpResponse> client_bundle(std::shared_ptr<const AppState> state, HttpRequest request) {
  auto query = decode_query_fields(request.query(), {"path"});
  if (!query) co_return std::move(query.error());
  // The hot-reload client's "update": the saved files its message named. Anything but a list
  // of the project's sources (missing, repeated, a path outside) asks for the whole bundle, and
  // so does any request outside development, which makes no updates.
  std::vector<fs::path> update;
  if (auto asked = decode_query_fields(request.query(), {"update"}); asked && state->config.is_dev) {
    update = hot_update_sources(state->config.root, asked->at("update"));
  }
  const auto snapshot = state->snapshots->current();
  const auto& routes = snapshot->routes;
  const auto answer = [](std::string script) {
    HttpResponse response{200, {}, std::move(script)};
    response.headers.emplace_back("content-type", std::string(kJavaScript));
    return with_security_headers(std::move(response));
  };
  // An update prepared as the save was seen, for a request about a page: its script, or word
  // that only the whole bundle will do.
  if (!update.empty() && routes && state->prepared) {
    const auto match = find_route((*routes)->routes, query->at("path"));
    if (match && match->route.kind == RouteKind::Page) {
      std::optional<PreparedUpdate> prepared = co_await state->prepared->update(update, snapshot->changes_seen);
      if (prepared && prepared->script) co_return answer(std::move(*prepared->script));
      if (prepared) update.clear();
    }
  }
  // (No co_await inside a conditional expression: g++ 12 miscompiles it.)
  std::expected<std::string, TolvekError> script = std::unexpected(TolvekError::message(""));
  if (routes) {
    script = co_await render_client_bundle(state->config, query->at("path"), *routes, std::move(update));
  } else {
    script = std::unexpected(routes.error());
  }
  if (!script) {
    co_return script_error_response(
        TolvekError::message(failure_text(state->config, request.method, request.path(), 500, script.error())),
        kJavaScript);
  }
  co_return answer(std::move(*script));
}

}  // namespace tolvek
