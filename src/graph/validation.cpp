/*
 * Validates every route of a manifest by walking import graphs: a page's graph is checked as
 * client code, while an API route's graph and the graph of each server module are checked as
 * server code; a route's client modules are checked alone. One Validator per run owns the module
 * cache and the report, and for each side it keeps the set of module texts reached and a memo of
 * each module's findings. A module shared by many routes is therefore checked once, and its
 * findings are copied wherever it is reached. validate_app feeds every route and then calls
 * finish; validate_route feeds one route and then takes the diagnostics and the reached modules.
 */
#include "graph/validation.hpp"

#include <string>
#include <unordered_map>
#include <unordered_set>

#include "graph/boundary.hpp"
#include "graph/module_cache.hpp"

namespace tolvek {

// The span names only the file, with no line or column.
Diagnostic missing_default_export(const std::filesystem::path& page) {
  return Diagnostic::new_("TOL1004", "Page is missing a default export")
      .explain("Every page.tsx file must export a default component.")
      .at_file(page)
      .suggest("Add `export default function Page() { return <main /> }`.");
}

namespace {

// One validation run: modules shared by many routes are read, resolved and checked once, and
// their findings are repeated for every route that reaches them, as if checked again.
class Validator {
 public:
  explicit Validator(const std::filesystem::path& root) : root_(root) {}

  // Client and server keep separate sets and memos, so a module reached from both sides counts
  // once in each and is checked under both rules.
  void client(const std::string& module) {
    reach(module, client_set_, client_findings_,
          [&](std::vector<Diagnostic>& found) { validate_client_module(cache_, root_, module, found); });
  }

  void server(const std::string& module) {
    reach(module, server_set_, server_findings_,
          [&](std::vector<Diagnostic>& found) { validate_server_module(cache_, module, found); });
  }

  // A page's file is read first, and if it cannot be read the route fails. Findings then come in a
  // fixed order: the default-export check, the graph in the order cache_.graph returns it, the
  // server modules' graphs, and the client modules. The tests rely on this order.
  std::expected<void, TolvekError> route(const RouteEntry& route) {
    const std::string& file = route.file.native();
    if (route.kind == RouteKind::Page) {
      const ModuleFacts& page = cache_.facts(file);
      if (page.read_error) return std::unexpected(TolvekError(page.read_error));
      if (!page.has_default_export) report_.diagnostics.push_back(missing_default_export(route.file));
      for (const std::string& module : cache_.graph(file)) client(module);
    } else {
      for (const std::string& module : cache_.graph(file)) server(module);
    }
    for (const std::string& server_module : route.server_modules) {
      // Each server module contributes its whole import graph, whereas the client modules below
      // are checked without following their imports.
      for (const std::string& module : cache_.graph(server_module)) server(module);
    }
    for (const std::string& client_module : route.client_modules) client(client_module);
    return {};
  }

  // Every module checked so far, in no particular order.
  std::vector<std::string> reached() const {
    std::vector<std::string> modules(client_set_.begin(), client_set_.end());
    modules.insert(modules.end(), server_set_.begin(), server_set_.end());
    return modules;
  }

  // Like finish, this is rvalue-qualified, so the Validator is moved from and not used afterwards.
  std::vector<Diagnostic> take_diagnostics() && { return std::move(report_.diagnostics); }

  ValidationReport finish(const RouteManifest& manifest) && {
    report_.routes = manifest.routes.size();
    for (const RouteEntry& route : manifest.routes) {
      // Route counts come from the manifest's kinds. The module counts are the sizes of the two
      // sets, that is, distinct path texts, so one file reached under two spellings counts twice.
      ++(route.kind == RouteKind::Page ? report_.page_routes : report_.api_routes);
    }
    report_.client_modules = client_set_.size();
    report_.server_modules = server_set_.size();
    return std::move(report_);
  }

 private:
  using Findings = std::unordered_map<std::string, std::vector<Diagnostic>>;

  // Counts `module` as reached and reports its findings, running `check` on its first visit only.
  template <typename Check>
  void reach(const std::string& module, std::unordered_set<std::string>& reached, Findings& findings,
             Check check) {
    // The module is counted even when its findings are already memoised, and those findings are
    // appended on every call, so each route that reaches a module repeats them.
    reached.insert(module);
    auto it = findings.find(module);
    if (it == findings.end()) {
      std::vector<Diagnostic> found;
      check(found);
      it = findings.emplace(module, std::move(found)).first;
    }
    report_.diagnostics.insert(report_.diagnostics.end(), it->second.begin(), it->second.end());
  }

  // Held by reference, so the caller's root must outlive the Validator, as it does in both entry
  // points below.
  const std::filesystem::path& root_;
  ModuleCache cache_;
  ValidationReport report_;
  std::unordered_set<std::string> client_set_;
  std::unordered_set<std::string> server_set_;
  Findings client_findings_;
  Findings server_findings_;
};

}  // namespace

std::expected<ValidationReport, TolvekError> validate_app(const std::filesystem::path& root,
                                                          const RouteManifest& manifest) {
  Validator validator(root);
  for (const RouteEntry& route : manifest.routes) {
    // The first unreadable page ends the run with its error, and findings gathered so far are
    // dropped with the report.
    if (auto checked = validator.route(route); !checked) return std::unexpected(checked.error());
  }
  return std::move(validator).finish(manifest);
}

std::expected<RouteValidation, TolvekError> validate_route(const std::filesystem::path& root,
                                                           const RouteEntry& route) {
  Validator validator(root);
  if (auto checked = validator.route(route); !checked) return std::unexpected(checked.error());
  RouteValidation validation{{}, validator.reached()};
  // The route's file is appended after the reached modules, so the list holds it whatever the
  // graphs contained.
  validation.modules.push_back(route.file.native());
  validation.diagnostics = std::move(validator).take_diagnostics();
  return validation;
}

std::expected<ordered_json, JsonError> to_json(const ValidationReport& report) {
  ordered_json diagnostics = ordered_json::array();
  // Diagnostics are converted first, so a path that is not UTF-8 fails before any part of the
  // object is built.
  for (const Diagnostic& diagnostic : report.diagnostics) {
    auto json = to_json(diagnostic);
    if (!json) return std::unexpected(json.error());
    diagnostics.push_back(std::move(*json));
  }
  // ordered_json keeps insertion order, which fixes the key order of the written report.
  ordered_json out = ordered_json::object();
  out["routes"] = report.routes;
  out["pageRoutes"] = report.page_routes;
  out["apiRoutes"] = report.api_routes;
  out["clientModules"] = report.client_modules;
  out["serverModules"] = report.server_modules;
  out["diagnostics"] = std::move(diagnostics);
  return out;
}

}  // namespace tolvek
