#include "support/json.hpp"

#include "support/utf8.hpp"

namespace tolvek {

std::string write_pretty(const ordered_json& value) { return value.dump(2); }

std::string write_compact(const ordered_json& value) { return value.dump(); }

std::expected<std::string, JsonError> json_path_text(const std::filesystem::path& path) {
  if (!is_valid_utf8(path.native())) {
    return std::unexpected(JsonError{"path contains invalid UTF-8 characters"});
  }
  return path.native();
}

}  // namespace tolvek
