/*
 * Reads the mount prefix from TOLVEK_BASE_PATH and checks it, strips it from incoming request
 * targets, and puts it back in front of this site's absolute addresses and into the scripts that
 * tell the browser's runtime about it. `base_path_setting` validates the prefix once, and the
 * other functions take the result. The two script writers insert the prefix without escaping,
 * which relies on the character rule `valid_base_path` enforces.
 */
#include "server/base_path.hpp"

#include <cstdlib>

namespace tolvek {
namespace {

bool segment_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Only characters that need no escaping in a URL, an HTML attribute, a script or JSON, so the
// prefix can be written into every address as it is.
bool valid_base_path(std::string_view value) {
  // A lone "/" both starts and ends with a slash, so it is refused; the empty value never reaches
  // here because `base_path_setting` returns before calling this.
  if (!value.starts_with('/') || value.ends_with('/')) return false;
  std::size_t start = 1;
  // The `<=` lets the segment after the last slash be read. For "/shop/v2": "shop" is read, then
  // start becomes 6; find gives npos, so end is 8 and "v2" is read, then start becomes 9 and the
  // loop ends. In "/a//b" the empty segment between the slashes is refused.
  while (start <= value.size()) {
    const std::size_t end = std::min(value.find('/', start), value.size());
    const std::string_view segment = value.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    for (const char c : segment) {
      if (!segment_character(c)) return false;
    }
    start = end + 1;
  }
  return true;
}

}  // namespace

std::expected<std::string, std::string> base_path_setting() {
  const char* value = std::getenv("TOLVEK_BASE_PATH");
  // An unset or empty variable is success with "", meaning the application is not mounted under a
  // prefix.
  if (value == nullptr || *value == '\0') return std::string();
  if (!valid_base_path(value)) {
    return std::unexpected(
        std::string("TOLVEK_BASE_PATH must look like \"/app\": a \"/\" before each segment, no \"/\" at the end, and "
                    "only letters, digits and -._~ in segments (no \".\" or \"..\" segment), not \"") +
        value + "\"");
  }
  return std::string(value);
}

std::optional<HttpRequest> enter_base_path(std::string_view base, HttpRequest request) {
  const std::string_view path = request.path();
  // A plain prefix test also accepts "/apple" for "/app"; the next check rejects it because the
  // rest, "le", does not begin a new segment.
  if (!path.starts_with(base)) return std::nullopt;
  std::string_view rest = path.substr(base.size());
  if (!rest.empty() && !rest.starts_with('/')) return std::nullopt;
  // The bare prefix ("/app") leaves an empty rest, which becomes the home page "/". The query is
  // appended after it, so "/app?x=1" becomes "/?x=1".
  std::string target(rest.empty() ? "/" : rest);
  if (const auto query = request.query()) {
    target += '?';
    target += *query;
  }
  request.target = std::move(target);
  request.base_path = base;
  return request;
}

std::string mounted_address(std::string_view base, std::string_view address) {
  // "//host/x" is a protocol-relative address of another host, so like full URLs it is left as it
  // is. An empty base also leaves every address unchanged.
  if (base.empty() || !address.starts_with('/') || address.starts_with("//")) return std::string(address);
  std::string mounted(base);
  mounted += address;
  return mounted;
}

// The base path holds no character that needs escaping in a script or JSON (see valid_base_path).
std::string base_path_script(std::string_view base) {
  if (base.empty()) return {};
  return "<script>globalThis.__TOLVEK_BASE_PATH__ = \"" + std::string(base) + "\";</script>";
}

std::string with_base_path_global(std::string_view element, std::string_view base) {
  constexpr std::string_view kOpening = "<script>\n";
  // The assignment is inserted right after the opening tag, so the global is set before any of the
  // element's own code runs. Elements that do not begin with exactly "<script>\n" are returned
  // untouched.
  if (base.empty() || !element.starts_with(kOpening)) return std::string(element);
  return std::string(kOpening) + "globalThis.__TOLVEK_BASE_PATH__ = \"" + std::string(base) + "\";\n" +
         std::string(element.substr(kOpening.size()));
}

}  // namespace tolvek
