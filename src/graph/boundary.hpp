#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "diagnostics/diagnostic.hpp"
#include "graph/module_cache.hpp"

namespace tolvek {

/// Checks one member of the client graph (what pages and client modules reach) and appends, in
/// this order: TOL1007 when its text contains "server-only" in single or double quotes; one
/// TOL1008 per read of process.env.NAME whose NAME is not empty and does not begin with
/// TOLVEK_PUBLIC_ (case-sensitive); TOL1010 once when, canonicalized, it lies inside the
/// canonical `root` under a path component named exactly "server". `module` is the graph
/// member's path text and becomes each diagnostic's span. Never fails: a module that cannot be
/// read as UTF-8 text yields nothing.
void validate_client_module(const std::filesystem::path& root, const std::string& module,
                            std::vector<Diagnostic>& diagnostics);

/// Checks one member of the server graph (what API routes and server or action modules reach):
/// appends TOL1009 when its text contains "client-only" in single or double quotes. Never fails.
void validate_server_module(const std::string& module, std::vector<Diagnostic>& diagnostics);

/// `validate_client_module`, reading files and canonical paths through `cache`.
void validate_client_module(ModuleCache& cache, const std::filesystem::path& root,
                            const std::string& module, std::vector<Diagnostic>& diagnostics);

/// `validate_server_module`, reading files through `cache`.
void validate_server_module(ModuleCache& cache, const std::string& module,
                            std::vector<Diagnostic>& diagnostics);

}  // namespace tolvek
