#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/json.hpp"

namespace tolvek {

/// The file a diagnostic is about. Line and column exist for the JSON form; nothing fills them yet.
struct SourceSpan {
  std::filesystem::path file;
  std::optional<std::uint32_t> line;
  std::optional<std::uint32_t> column;

  friend bool operator==(const SourceSpan&, const SourceSpan&) = default;
};

/// A numbered problem in the user's application: "TOL" and four digits, a title without a final
/// period, an explanation and a suggested fix. Builders take the record by value and return it
/// changed so calls chain: `Diagnostic::new_("TOL1001", "...").explain("...").at_file(dir)`.
struct Diagnostic {
  const char* code;  // a constant text that lives for the whole run
  std::string title;
  std::string explanation;  // empty: no explanation
  std::optional<SourceSpan> span;
  std::vector<std::filesystem::path> import_chain;
  std::optional<std::string> suggested_fix;
  std::vector<std::string> affected_routes;

  /// A diagnostic with only its code and title. (`new` is a keyword here, hence the underscore.)
  static Diagnostic new_(const char* code, std::string title);

  /// Replaces the explanation.
  Diagnostic explain(std::string text) &&;
  /// Replaces the span with one naming `file`, without line or column.
  Diagnostic at_file(std::filesystem::path file) &&;
  /// Replaces the suggested fix.
  Diagnostic suggest(std::string text) &&;
  /// Replaces the affected routes (URL patterns).
  Diagnostic with_routes(std::vector<std::string> routes) &&;

  friend bool operator==(const Diagnostic& a, const Diagnostic& b);
};

/// The terminal form: "{code}: {title}", then "File:", "Why:", "Fix:" and "Affected routes:"
/// blocks for the fields that are present. Ends with a line break.
std::string to_text(const Diagnostic& diagnostic);

/// The JSON object of a report, keys in declaration order, nulls written, never omitted.
/// Fails with "path contains invalid UTF-8 characters" for a path that is not UTF-8.
std::expected<ordered_json, JsonError> to_json(const Diagnostic& diagnostic);

}  // namespace tolvek
