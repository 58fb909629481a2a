/*
 * Checks single members of the client and server graphs against boundary rules and appends one
 * diagnostic per finding. What a module contains (markers, environment reads, read failure) comes
 * from ModuleCache facts. The cache-taking overloads let a caller share one cache across many
 * modules, while the others build a fresh cache per call. The server-directory rule compares
 * canonical paths component by component, so symlinks and ".." segments do not change where a
 * module is judged to live.
 */
#include "graph/boundary.hpp"

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

namespace tolvek {
namespace {

// Each factory fixes the code, title, explanation and fix text, which tests compare byte for byte;
// only the file and, for TOL1008, the variable name vary.
Diagnostic server_only_in_client(const std::string& module) {
  return Diagnostic::new_("TOL1007", "Server-only module imported into client graph")
      .explain("This module is reachable from a hydrated page or client module but declares `server-only`.")
      .at_file(module)
      .suggest("Move server-only work behind a route handler/server module and pass serializable data to the client.");
}

Diagnostic private_env_in_client(const std::string& module, std::string_view name) {
  return Diagnostic::new_("TOL1008", "Private environment variable used in client graph")
      .explain(fmt::format("`process.env.{}` is reachable from browser code. Only `TOLVEK_PUBLIC_*` "
                           "env vars may be exposed to client modules.",
                           name))
      .at_file(module)
      .suggest("Move the env read into server-only code or rename it to `TOLVEK_PUBLIC_*` if it is safe to expose.");
}

Diagnostic client_only_in_server(const std::string& module) {
  return Diagnostic::new_("TOL1009", "Client-only module imported into server graph")
      .explain("This module is reachable from server runtime code but declares `client-only`.")
      .at_file(module)
      .suggest("Move browser-only code into a client component or client.tsx module.");
}

Diagnostic server_directory_in_client(const std::string& module) {
  return Diagnostic::new_("TOL1010", "Server directory module reached by client graph")
      .explain("Files under server/ are reserved for server-only code.")
      .at_file(module)
      .suggest("Move shared browser-safe code outside server/, or import it from a server route only.");
}

// The components of a path text as a path comparison sees them: the root as "/", empty and
// "." components dropped except a leading ".", ".." kept.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  // Examples: "/a//./b" gives "/", "a", "b"; "./x" gives ".", "x"; "a/../b" gives "a", "..", "b",
  // since ".." is not resolved here.
  if (path.starts_with('/')) out.push_back("/");
  else if (path == "." || path.starts_with("./")) out.push_back(".");
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    // With no slash left, the rest is the last part and the view empties, ending the loop; a
    // trailing slash yields an empty part that is dropped.
    path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
    if (!part.empty() && part != ".") out.push_back(part);
  }
  return out;
}

// True when `module` lies inside `root` and a component below the root is named "server".
bool under_server_directory(std::string_view root, std::string_view module) {
  const auto base = components(root);
  const auto path = components(module);
  // The root's components must be a prefix of the module's. Root /p with module /p/app/server/x.ts
  // passes, a module above the root fails, and a module equal to the root finds nothing below it.
  if (path.size() < base.size() || !std::equal(base.begin(), base.end(), path.begin())) return false;
  // The search starts after the root, so a "server" component in the root's own path does not
  // count.
  return std::find(path.begin() + static_cast<std::ptrdiff_t>(base.size()), path.end(), "server") != path.end();
}

}  // namespace

void validate_client_module(ModuleCache& cache, const std::filesystem::path& root,
                            const std::string& module, std::vector<Diagnostic>& diagnostics) {
  const ModuleFacts& facts = cache.facts(module);
  // An unreadable module yields nothing at all, not even TOL1010, which needs no content.
  if (facts.read_error) return;
  if (facts.server_only) diagnostics.push_back(server_only_in_client(module));
  // One finding per recorded read, in order, so a name read twice is reported twice.
  for (const std::string& name : facts.env_reads) {
    if (!name.starts_with("TOLVEK_PUBLIC_")) diagnostics.push_back(private_env_in_client(module, name));
  }
  // When canonicalization fails, the path text is used as written, and the comparison runs on that
  // form.
  const std::string root_path = cache.canonical(root.native()).value_or(root.native());
  const std::string module_path = cache.canonical(module).value_or(module);
  if (under_server_directory(root_path, module_path)) {
    diagnostics.push_back(server_directory_in_client(module));
  }
}

void validate_server_module(ModuleCache& cache, const std::string& module,
                            std::vector<Diagnostic>& diagnostics) {
  const ModuleFacts& facts = cache.facts(module);
  if (facts.read_error) return;
  if (facts.client_only) diagnostics.push_back(client_only_in_server(module));
}

void validate_client_module(const std::filesystem::path& root, const std::string& module,
                            std::vector<Diagnostic>& diagnostics) {
  // A fresh cache per call, so nothing read here is reused by later calls.
  ModuleCache cache;
  validate_client_module(cache, root, module, diagnostics);
}

void validate_server_module(const std::string& module, std::vector<Diagnostic>& diagnostics) {
  ModuleCache cache;
  validate_server_module(cache, module, diagnostics);
}

}  // namespace tolvek
