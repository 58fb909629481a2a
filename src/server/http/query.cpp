#include "server/http/query.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>

#include "support/utf8.hpp"

namespace tolvek {
namespace {

HttpResponse rejection(std::string_view problem) {
  return text_response(400, fmt::format("Failed to deserialize query string: {}", problem));
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The query as the URL parser accepts it, read the way browsers read form data: characters
// that may not stand raw in a query ("|", "^", spaces, non-ASCII bytes, ...) are escaped, and
// a "%" that does not start an escape ("%zz", a final "%") stands for itself.
std::string escape_for_parser(std::string_view query) {
  std::string out;
  out.reserve(query.size());
  for (std::size_t i = 0; i < query.size(); ++i) {
    const auto c = static_cast<unsigned char>(query[i]);
    if (c == '%') {
      const bool escape = i + 2 < query.size() && is_hex(query[i + 1]) && is_hex(query[i + 2]);
      out += escape ? "%" : "%25";
    } else if (c > 0x20 && c < 0x80 &&
               std::string_view("\"#<>[\\]^`{|}").find(static_cast<char>(c)) == std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace

std::expected<std::map<std::string, std::string, std::less<>>, HttpResponse> decode_query_fields(
    std::optional<std::string_view> query, std::initializer_list<std::string_view> fields) {
  std::map<std::string, std::string, std::less<>> found;
  if (query) {
    const std::string target = "/?" + escape_for_parser(*query);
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
