/*
 * Builds and renders diagnostic records. new_ fills only the code and title. Each rvalue-qualified
 * builder overwrites one field and moves the record back out, so a chain on a temporary never
 * copies it and the last call of a kind wins. to_text and to_json read the same fields
 * independently: the text form skips absent blocks and never shows line, column or import chain,
 * while the JSON form writes every key, with null for absent optionals.
 */
#include "diagnostics/diagnostic.hpp"

#include <cstring>

#include "support/utf8.hpp"

namespace tolvek {

Diagnostic Diagnostic::new_(const char* code, std::string title) {
  return Diagnostic{code, std::move(title), {}, std::nullopt, {}, std::nullopt, {}};
}

Diagnostic Diagnostic::explain(std::string text) && {
  explanation = std::move(text);
  return std::move(*this);
}

Diagnostic Diagnostic::at_file(std::filesystem::path file) && {
  span = SourceSpan{std::move(file), std::nullopt, std::nullopt};
  return std::move(*this);
}

Diagnostic Diagnostic::suggest(std::string text) && {
  suggested_fix = std::move(text);
  return std::move(*this);
}

Diagnostic Diagnostic::with_routes(std::vector<std::string> routes) && {
  affected_routes = std::move(routes);
  return std::move(*this);
}

bool operator==(const Diagnostic& a, const Diagnostic& b) {
  // code is a C string, so it is compared by content; comparing the pointers would call two equal
  // codes from separate constants different.
  return std::strcmp(a.code, b.code) == 0 && a.title == b.title &&
         a.explanation == b.explanation && a.span == b.span && a.import_chain == b.import_chain &&
         a.suggested_fix == b.suggested_fix && a.affected_routes == b.affected_routes;
}

std::string to_text(const Diagnostic& d) {
  std::string out = std::string(d.code) + ": " + d.title + "\n";
  if (d.span) out += "File: " + lossy_path(d.span->file) + "\n";
  // An empty explanation counts as absent, while a suggested fix that is present prints even when
  // its text is empty.
  if (!d.explanation.empty()) out += "\nWhy:\n  " + d.explanation + "\n";
  if (d.suggested_fix) out += "\nFix:\n  " + *d.suggested_fix + "\n";
  if (!d.affected_routes.empty()) {
    out += "\nAffected routes:\n";
    for (const std::string& route : d.affected_routes) out += "  " + route + "\n";
  }
  return out;
}

std::expected<ordered_json, JsonError> to_json(const Diagnostic& d) {
  ordered_json out = ordered_json::object();
  out["code"] = d.code;
  out["title"] = d.title;
  out["explanation"] = d.explanation;
  if (d.span) {
    auto file = json_path_text(d.span->file);
    if (!file) return std::unexpected(file.error());
    ordered_json span = ordered_json::object();
    span["file"] = *file;
    span["line"] = d.span->line ? ordered_json(*d.span->line) : ordered_json(nullptr);
    span["column"] = d.span->column ? ordered_json(*d.span->column) : ordered_json(nullptr);
    out["span"] = std::move(span);
  } else {
    out["span"] = nullptr;
  }
  ordered_json chain = ordered_json::array();
  for (const auto& path : d.import_chain) {
    auto text = json_path_text(path);
    // The first path that is not UTF-8 aborts the whole object, so no partial JSON is ever
    // returned.
    if (!text) return std::unexpected(text.error());
    chain.push_back(*text);
  }
  out["import_chain"] = std::move(chain);
  out["suggested_fix"] = d.suggested_fix ? ordered_json(*d.suggested_fix) : ordered_json(nullptr);
  out["affected_routes"] = d.affected_routes;
  return out;
}

}  // namespace tolvek
