#include "server/query.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>

#include "server/escaping.hpp"
#include "support/utf8.hpp"

namespace tolvek {
namespace {

HttpResponse rejection(std::string_view problem) {
  return text_response(400, fmt::format("Failed to deserialize query string: {}", problem));
}

// Characters that may stand unescaped in a query (RFC 3986 pchar, "/", "?") plus "%", which
// the parser checks itself. Browsers and tools send some others raw ("|", "^", non-ASCII
// bytes); they are escaped here so only malformed percent escapes are refused.
bool allowed_raw(unsigned char c) {
  if (c >= 0x80 || c <= 0x20) return false;
  return std::string_view("\"#<>[\\]^`{|}").find(static_cast<char>(c)) == std::string_view::npos;
}

}  // namespace

std::expected<std::map<std::string, std::string, std::less<>>, HttpResponse> decode_query_fields(
    std::optional<std::string_view> query, std::initializer_list<std::string_view> fields) {
  std::map<std::string, std::string, std::less<>> found;
  if (query) {
    const std::string target = "/?" + percent_encode(*query, allowed_raw);
    const auto url = boost::urls::parse_origin_form(target);
    if (!url) return std::unexpected(rejection(url.error().message()));
    for (const auto& param : url->params()) {
      const std::string key = lossy_utf8(param.key);
      bool wanted = false;
      for (const std::string_view field : fields) wanted = wanted || field == key;
      if (!wanted) continue;
      if (found.contains(key)) return std::unexpected(rejection(fmt::format("duplicate field `{}`", key)));
      found.emplace(key, lossy_utf8(param.value));
    }
  }
  for (const std::string_view field : fields) {
    if (!found.contains(field)) return std::unexpected(rejection(fmt::format("missing field `{}`", field)));
  }
  return found;
}

}  // namespace tolvek
