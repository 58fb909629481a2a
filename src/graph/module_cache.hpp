#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "graph/imports.hpp"

namespace tolvek {

/// What the graph and boundary checks need to know of one module's source, gathered in one
/// scan so that the text itself need not be kept.
struct ModuleFacts {
  std::error_code read_error;  // set when the file could not be read as UTF-8 text
  bool has_default_export = false;  // contains "export default"
  bool server_only = false;         // contains "server-only" in single or double quotes
  bool client_only = false;         // contains "client-only" in single or double quotes
  std::vector<std::string> env_reads;   // the name after each "process.env.", in text order (non-empty ones)
  std::vector<std::string> specifiers;  // relative import specifiers, in line order, duplicates kept
};

/// Scans a module's UTF-8 source for the facts above.
ModuleFacts scan_module(std::string_view text);

/// Everything learned about module files during one graph collection or one validation:
/// facts per path text, file-system lookups and resolved imports. It assumes the files do not
/// change while it lives, so it must never outlive the call that created it.
class ModuleCache {
 public:
  /// The facts of the file at `path` (read once per path text).
  const ModuleFacts& facts(const std::string& path);

  /// The canonical form of `path` (absolute, no ".", "..", or symbolic links), as realpath(3)
  /// gives it, or nullopt when realpath would fail (missing component, not a directory, loop).
  std::optional<std::string> canonical(std::string_view path);

  /// The modules that the file at `path` imports directly, resolved and canonicalized, in
  /// specifier order without duplicates; empty for files that cannot be read.
  const std::vector<std::string>& imports(const std::string& path);

  /// The graph of every module that `start` reaches through relative imports ("./", "../", "." and ".."),
  /// breadth-first: each specifier resolves to the first existing regular file among itself, its
  /// name with the extension ts, tsx, js or jsx (replacing an existing one), and index.ts,
  /// index.tsx, index.js or index.jsx below it. Package imports are never followed; specifiers
  /// that resolve to nothing are dropped. Never fails: a file that cannot be read as UTF-8 text
  /// (missing, a directory, an image) is a member that leads nowhere. Cycles end at the visited set.
  ModuleGraph graph(const std::string& start);

 private:
  enum class Kind : std::uint8_t { Missing, File, Directory, Other };
  struct Node {
    std::string real;  // canonical path; meaningful unless kind is Missing
    Kind kind;
  };

  Node resolve(std::string_view path);
  const Node& resolve_directory(std::string_view dir);
  Node step(Node dir, std::string_view name);
  const Node& entry(const std::string& real);
  std::optional<std::string> resolve_specifier(std::string_view importer, std::string_view specifier);

  std::unordered_map<std::string, ModuleFacts> facts_;
  std::unordered_map<std::string, std::vector<std::string>> imports_;
  std::unordered_map<std::string, Node> by_real_;  // canonical directory + name -> node
  std::optional<std::pair<std::string, Node>> last_directory_;
  std::optional<Node> cwd_;
};

}  // namespace tolvek
