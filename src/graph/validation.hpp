#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "diagnostics/diagnostic.hpp"
#include "diagnostics/error.hpp"
#include "graph/routes.hpp"
#include "support/json.hpp"

namespace tolvek {

/// TOL1004 for a page file without "export default" (validation and page rendering raise it alike).
Diagnostic missing_default_export(const std::filesystem::path& page);

/// The outcome of validating an application: route counts, the number of distinct module path
/// texts placed in the client and in the server graph, and every finding in the order raised.
struct ValidationReport {
  std::size_t routes = 0;
  std::size_t page_routes = 0;
  std::size_t api_routes = 0;
  std::size_t client_modules = 0;
  std::size_t server_modules = 0;
  std::vector<Diagnostic> diagnostics;
};

/// Validates every route of `manifest`, in manifest order. A page must contain "export default"
/// (else TOL1004) and its import graph joins the client graph; an API route's graph and the
/// graphs of every route's server modules join the server graph; a route's client modules join
/// the client graph themselves, without their imports. Each member is checked once per route
/// that reaches it, so shared modules are reported once per route. `root` is the project root
/// (the directory holding `app`). Fails only when a page file cannot be read as UTF-8 text:
/// the Io error, and no report.
std::expected<ValidationReport, TolvekError> validate_app(const std::filesystem::path& root,
                                                          const RouteManifest& manifest);

/// The findings of one route and the modules read to make them.
struct RouteValidation {
  std::vector<Diagnostic> diagnostics;  // as `validate_app` reports them for this route alone
  std::vector<std::string> modules;     // path texts of every module checked, the route's file included
};

/// `validate_app` of a manifest holding `route` alone, with the modules its checks read, so that
/// a caller can keep the findings until one of those files changes. Fails as `validate_app` does.
std::expected<RouteValidation, TolvekError> validate_route(const std::filesystem::path& root,
                                                           const RouteEntry& route);

/// {"routes", "pageRoutes", "apiRoutes", "clientModules", "serverModules", "diagnostics"}.
/// Fails with "path contains invalid UTF-8 characters" for a span path that is not UTF-8.
std::expected<ordered_json, JsonError> to_json(const ValidationReport& report);

}  // namespace tolvek
