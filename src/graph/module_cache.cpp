#include "graph/module_cache.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <memory>

#include "diagnostics/error.hpp"
#include "support/files.hpp"
#include "support/utf8.hpp"

namespace tolvek {
namespace {

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The last component of a path text (after the last "/"), empty when the text ends with "/".
std::string_view last_component(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// `dir` joined with `name`, as a path join does it: no separator after an empty directory or
// one that already ends with "/".
std::string join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

// The directory part of a file's path text: "" for a bare file name (the current directory),
// "/" for a file directly under the root, nullopt for the root itself.
std::optional<std::string_view> parent_text(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty() || path == "/") return std::nullopt;
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::string_view{};
  std::size_t end = slash;
  while (end > 0 && path[end - 1] == '/') --end;
  return end == 0 ? path.substr(0, 1) : path.substr(0, end);
}

}  // namespace

ModuleFacts scan_module(std::string_view text) {
  ModuleFacts facts;
  facts.has_default_export = text.find("export default") != std::string_view::npos;
  facts.server_only = text.find("\"server-only\"") != std::string_view::npos ||
                      text.find("'server-only'") != std::string_view::npos;
  facts.client_only = text.find("\"client-only\"") != std::string_view::npos ||
                      text.find("'client-only'") != std::string_view::npos;

  constexpr std::string_view kEnv = "process.env.";
  for (auto pos = text.find(kEnv); pos != std::string_view::npos; pos = text.find(kEnv, pos + kEnv.size())) {
    const std::size_t start = pos + kEnv.size();
    std::size_t end = start;
    while (end < text.size() && is_name_char(text[end])) ++end;
    if (end > start) facts.env_reads.emplace_back(text.substr(start, end - start));
  }

  for (std::string& specifier : import_specifiers(text)) {
    if (!specifier.empty() && specifier.front() == '.') facts.specifiers.push_back(std::move(specifier));
  }
  return facts;
}

const ModuleFacts& ModuleCache::facts(const std::string& path) {
  if (auto it = facts_.find(path); it != facts_.end()) return it->second;
  ModuleFacts facts;
  auto bytes = read_file(path);
  if (!bytes) {
    facts.read_error = bytes.error();
  } else if (!is_valid_utf8(*bytes)) {
    facts.read_error = invalid_utf8_error();
  } else {
    facts = scan_module(*bytes);
  }
  return facts_.emplace(path, std::move(facts)).first->second;
}

std::optional<std::string> ModuleCache::canonical(std::string_view path) {
  Node node = resolve(path);
  if (node.kind == Kind::Missing) return std::nullopt;
  return std::move(node.real);
}

// Canonicalization the way realpath(3) walks a path, component by component, except that what
// each name inside a canonical directory is gets looked up once per cache: the imports of
// thousands of route folders share their "../../components" tails.
ModuleCache::Node ModuleCache::resolve(std::string_view path) {
  const Node missing{{}, Kind::Missing};
  if (path.empty()) return missing;
  bool must_be_dir = false;
  while (path.size() > 1 && path.back() == '/') {
    path.remove_suffix(1);
    must_be_dir = true;
  }
  const std::string_view name = last_component(path);
  const std::string_view parent = path.substr(0, path.size() - name.size());
  Node node = resolve_directory(parent);
  if (node.kind != Kind::Directory) return missing;
  node = step(std::move(node), name);
  if (must_be_dir && node.kind != Kind::Directory) return missing;
  return node;
}

// The canonical directory of a path's directory part ("" for the current directory), keeping
// the last answer: the candidates of one import share their directory part.
const ModuleCache::Node& ModuleCache::resolve_directory(std::string_view dir) {
  if (last_directory_ && last_directory_->first == dir) return last_directory_->second;
  Node node{{}, Kind::Missing};
  if (dir.starts_with('/')) {
    node = Node{"/", Kind::Directory};
  } else {
    if (!cwd_) {
      std::unique_ptr<char, decltype(&std::free)> cwd(getcwd(nullptr, 0), &std::free);
      cwd_ = cwd ? Node{cwd.get(), Kind::Directory} : Node{{}, Kind::Missing};
    }
    node = *cwd_;
  }
  std::string_view rest = dir;
  while (!rest.empty() && node.kind == Kind::Directory) {
    const auto slash = rest.find('/');
    const std::string_view name = rest.substr(0, slash);
    rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash + 1);
    if (!name.empty()) node = step(std::move(node), name);
  }
  if (node.kind != Kind::Directory) node = Node{{}, Kind::Missing};
  last_directory_.emplace(std::string(dir), std::move(node));
  return last_directory_->second;
}

// One component after the canonical directory `dir`.
ModuleCache::Node ModuleCache::step(Node dir, std::string_view name) {
  if (dir.kind != Kind::Directory) return Node{{}, Kind::Missing};
  if (name == ".") return dir;
  if (name == "..") {
    // A canonical path holds no links, so its parent is found by text.
    const auto up = parent_text(dir.real);
    return Node{up && !up->empty() ? std::string(*up) : "/", Kind::Directory};
  }
  return entry(join(dir.real, name));
}

// One name inside a canonical directory: itself when it is not a symbolic link, else where
// the link leads.
const ModuleCache::Node& ModuleCache::entry(const std::string& real) {
  if (auto it = by_real_.find(real); it != by_real_.end()) return it->second;
  auto kind_of = [](mode_t mode) {
    if (S_ISREG(mode)) return Kind::File;
    if (S_ISDIR(mode)) return Kind::Directory;
    return Kind::Other;
  };
  Node node{{}, Kind::Missing};
  struct stat st {};
  if (lstat(real.c_str(), &st) == 0) {
    if (!S_ISLNK(st.st_mode)) {
      node = Node{real, kind_of(st.st_mode)};
    } else if (std::unique_ptr<char, decltype(&std::free)> target(realpath(real.c_str(), nullptr), &std::free);
               target && stat(target.get(), &st) == 0) {
      node = Node{target.get(), kind_of(st.st_mode)};
    }
  }
  return by_real_.emplace(real, std::move(node)).first->second;
}

std::optional<std::string> ModuleCache::resolve_specifier(std::string_view importer,
                                                          std::string_view specifier) {
  const auto dir = parent_text(importer);
  if (!dir) return std::nullopt;
  const std::string base = join(*dir, specifier);

  // Existence and canonical form come from one walk of the candidate's path, so a candidate
  // that exists always has its canonical path and the unresolved text is never needed.
  auto found = [this](const std::string& candidate) -> std::optional<std::string> {
    Node node = resolve(candidate);
    if (node.kind != Kind::File) return std::nullopt;
    return node.real;
  };

  if (auto hit = found(base)) return hit;

  // The extension candidates replace the extension of the last name. A base that names a
  // directory by its form (".", "..", a final "/") has no file name to change.
  const std::string_view name = last_component(base);
  if (!name.empty() && name != "." && name != "..") {
    const auto dot = name.rfind('.');
    const std::size_t stem = dot == std::string_view::npos || dot == 0
                                 ? base.size()
                                 : base.size() - name.size() + dot;
    for (const std::string_view ext : {".ts", ".tsx", ".js", ".jsx"}) {
      if (auto hit = found(base.substr(0, stem) + std::string(ext))) return hit;
    }
  }
  for (const std::string_view index : {"index.ts", "index.tsx", "index.js", "index.jsx"}) {
    if (auto hit = found(join(base, index))) return hit;
  }
  return std::nullopt;
}

const std::vector<std::string>& ModuleCache::imports(const std::string& path) {
  if (auto it = imports_.find(path); it != imports_.end()) return it->second;
  std::vector<std::string> out;
  for (const std::string& specifier : facts(path).specifiers) {
    auto module = resolve_specifier(path, specifier);
    if (!module) continue;
    bool seen = false;
    for (const std::string& m : out) seen = seen || m == *module;
    if (!seen) out.push_back(std::move(*module));
  }
  return imports_.emplace(path, std::move(out)).first->second;
}

ModuleGraph ModuleCache::graph(const std::string& start) {
  ModuleGraph visited;
  std::deque<std::string> queue{start};
  while (!queue.empty()) {
    std::string current = std::move(queue.front());
    queue.pop_front();
    auto [it, inserted] = visited.insert(std::move(current));
    if (!inserted) continue;
    for (const std::string& module : imports(*it)) {
      if (!visited.contains(module)) queue.push_back(module);
    }
  }
  return visited;
}

}  // namespace tolvek
