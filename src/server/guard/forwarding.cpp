/*
 * Works out the scheme and host a request reached through a trusted proxy, and which further
 * origins may call actions. forwarded_origin first checks the environment switch and the peer's
 * trust. It then takes the first element of all Forwarded fields through parse_forwarded and
 * read_forwarded, and fills a missing scheme or host from the first X-Forwarded-Proto or
 * X-Forwarded-Host entry. Anything still missing falls back to "http" and the Host field.
 * AllowedOrigins normalizes its entries once at construction and compares each normalized Origin
 * against them; is_host and scheme_of gate every value taken from a header.
 */
#include "server/guard/forwarding.hpp"

#include <algorithm>
#include <cstdlib>

#include "support/utf8.hpp"

namespace tolvek {
namespace {

// HTTP token characters: visible ASCII other than the listed separators. Space, control bytes and
// bytes from 127 up never qualify.
bool is_token_char(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (byte <= 32 || byte >= 127) return false;
  return std::string_view("\"(),/:;<=>?@[\\]{}").find(c) == std::string_view::npos;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// True for "name[:port]" with a name of letters, digits, dots and hyphens, or "[v6][:port]":
// what a Host field may hold, and nothing that could smuggle a path or user into a URL.
bool is_host(std::string_view text) {
  std::string_view name = text;
  std::string_view port;
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    // close == 1 is "[]", with nothing between the brackets.
    if (close == std::string_view::npos || close == 1) return false;
    if (!std::ranges::all_of(text.substr(1, close - 1),
                             [](char c) { return is_digit(c) || c == ':' || c == '.' || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); })) {
      return false;
    }
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return false;
    port = rest.empty() ? std::string_view() : rest.substr(1);
    // A trailing colon with no digits, as in "[::1]:", is refused.
    if (!rest.empty() && port.empty()) return false;
  } else {
    // For a name, the first colon starts the port; any second colon stays in the port and fails
    // the digit check below.
    const std::size_t colon = text.find(':');
    name = text.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = text.substr(colon + 1);
      if (port.empty()) return false;
    }
    if (name.empty() || !std::ranges::all_of(name, [](char c) {
          return is_digit(c) || c == '.' || c == '-' || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
        })) {
      return false;
    }
  }
  // No port passes; a given port must be one to five decimal digits.
  return port.size() <= 5 && std::ranges::all_of(port, is_digit);
}

std::optional<std::string> scheme_of(std::string_view text) {
  // Lowered before comparing, so "HTTPS" gives "https".
  const std::string scheme = lower_ascii(text);
  if (scheme == "http" || scheme == "https") return scheme;
  return std::nullopt;
}

// Reads the `Forwarded` list `text`; the first element's proto and host, or nothing when any
// part of the list is not well formed.
std::optional<ForwardedView> read_forwarded(std::string_view text) {
  ForwardedView first;
  std::size_t i = 0;
  bool in_first = true;
  // Cleared at each comma, so a name may repeat across elements but not within one.
  std::vector<std::string> seen;  // parameter names of the current element
  const auto skip_ows = [&] {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  };
  skip_ows();
  while (i < text.size()) {
    // Semicolons separate pairs within an element and commas separate elements. Empty pairs or
    // elements, such as ",,", are skipped.
    if (text[i] == ',' || text[i] == ';') {
      if (text[i] == ',') {
        in_first = false;
        seen.clear();
      }
      ++i;
      skip_ows();
      continue;
    }
    const std::size_t name_start = i;
    while (i < text.size() && is_token_char(text[i])) ++i;
    // A name must be followed directly by "=". A bare "for" at the end of the list makes the whole
    // list unreadable.
    if (i == name_start || i >= text.size() || text[i] != '=') return std::nullopt;
    const std::string name = lower_ascii(text.substr(name_start, i - name_start));
    ++i;
    std::string value;
    if (i < text.size() && text[i] == '"') {
      ++i;
      bool closed = false;
      while (i < text.size()) {
        const char c = text[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        // A backslash takes the next byte literally. A backslash as the last byte means the quote
        // can never close.
        if (c == '\\') {
          if (i >= text.size()) return std::nullopt;
          value.push_back(text[i++]);
        } else {
          value.push_back(c);
        }
      }
      if (!closed) return std::nullopt;
    } else {
      const std::size_t value_start = i;
      while (i < text.size() && is_token_char(text[i])) ++i;
      if (i == value_start) return std::nullopt;
      value = std::string(text.substr(value_start, i - value_start));
    }
    skip_ows();
    // After a value, only whitespace and then "," or ";" may follow, so "proto=https x" is
    // refused.
    if (i < text.size() && text[i] != ',' && text[i] != ';') return std::nullopt;
    if (std::ranges::find(seen, name) != seen.end()) return std::nullopt;
    seen.push_back(name);
    // Every element is checked, even those whose values are not used, so that a list with
    // garbage anywhere is refused whole.
    if (name == "proto") {
      auto scheme = scheme_of(value);
      if (!scheme) return std::nullopt;
      if (in_first) first.scheme = std::move(scheme);
    } else if (name == "host") {
      if (!is_host(value)) return std::nullopt;
      if (in_first) first.host = lower_ascii(value);
    }
  }
  return first;
}

// The first comma-separated entry of the header `name`, trimmed, when the field is readable.
std::optional<std::string_view> first_entry(const HeaderList& headers, std::string_view name) {
  const auto value = find_header(headers, name);
  // An unreadable value gives nothing, so the caller falls back as if the header were absent.
  if (!value || !is_readable_header_value(*value)) return std::nullopt;
  // With no comma, find gives npos and substr takes the whole value; "https, http" yields "https".
  return trim_ows(value->substr(0, value->find(',')));
}

// "scheme://host[:port]" in lower case, or nothing for any other text. A host may start with
// "*." when `wildcard` is set.
std::optional<std::string> normalized_origin(std::string_view text, bool wildcard) {
  text = trim_ows(text);
  if (text.ends_with('/')) text.remove_suffix(1);
  const std::size_t separator = text.find("://");
  if (separator == std::string_view::npos || !scheme_of(text.substr(0, separator))) return std::nullopt;
  std::string_view host = text.substr(separator + 3);
  if (wildcard && host.starts_with("*.")) host.remove_prefix(2);
  if (!is_host(host)) return std::nullopt;
  // The whole trimmed text is lowered, keeping any "*." in the returned entry.
  return lower_ascii(text);
}

}  // namespace

std::optional<ForwardedView> parse_forwarded(const HeaderList& headers) {
  std::string joined;
  bool any = false;
  for (const auto& [name, value] : headers) {
    if (!equals_ascii_case(name, "forwarded")) continue;
    // A single unreadable Forwarded field refuses all of them.
    if (!is_readable_header_value(value)) return std::nullopt;
    if (any) joined.push_back(',');
    joined += value;
    any = true;
  }
  if (!any) return std::nullopt;
  return read_forwarded(joined);
}

std::string forwarded_origin(const HeaderList& headers, std::string_view peer_address, const TrustedProxies& trusted) {
  // Read once: the switch holds for the server's life.
  static const bool switched_off = [] {
    const char* setting = std::getenv("TOLVEK_FORWARDED_ORIGIN");
    return setting != nullptr && std::string_view(setting) == "0";
  }();
  // An empty result means the request's own view stands.
  if (switched_off || !trusted.trusts(peer_address)) return {};
  // A Forwarded list that fails to parse counts as absent, so X-Forwarded-* may still supply both
  // parts.
  ForwardedView view = parse_forwarded(headers).value_or(ForwardedView{});
  if (!view.scheme) {
    // scheme_of may give nothing again, as for "javascript", which leaves the scheme unset.
    if (const auto proto = first_entry(headers, "x-forwarded-proto")) view.scheme = scheme_of(*proto);
  }
  if (!view.host) {
    if (const auto host = first_entry(headers, "x-forwarded-host"); host && is_host(*host)) {
      view.host = lower_ascii(*host);
    }
  }
  // Without any forwarded information the own view stands, even when the Host field is usable.
  if (!view.scheme && !view.host) return {};
  if (!view.host) {
    const auto host = find_header(headers, "host");
    // The Host field must itself pass is_host; without one there is no origin at all.
    if (!host || !is_host(*host)) return {};
    view.host = lower_ascii(*host);
  }
  return view.scheme.value_or("http") + "://" + *view.host;
}

AllowedOrigins::AllowedOrigins(std::string_view list) {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    // Unusable entries are dropped without notice; an npos comma makes substr take the rest.
    if (auto origin = normalized_origin(list.substr(0, comma), true)) listed_.push_back(std::move(*origin));
    // Steps past the comma; a trailing comma leaves the list empty and the loop ends.
    list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
  }
}

AllowedOrigins AllowedOrigins::from_environment() {
  const char* value = std::getenv("TOLVEK_ALLOWED_ORIGINS");
  return AllowedOrigins(value == nullptr ? std::string_view() : std::string_view(value));
}

bool AllowedOrigins::allows(std::string_view origin) const {
  const auto normalized = normalized_origin(origin, false);
  if (!normalized) return false;
  const std::string_view candidate = *normalized;
  for (const std::string& listed : listed_) {
    const std::size_t star = listed.find("://*.");
    if (star == std::string::npos) {
      if (candidate == listed) return true;
      continue;
    }
    // "scheme://*.rest": the candidate is "scheme://label.rest" with one label of its own.
    const std::string_view prefix = std::string_view(listed).substr(0, star + 3);
    const std::string_view suffix = std::string_view(listed).substr(star + 4);
    // The strict size test requires a label of at least one character between the prefix and the
    // suffix.
    if (candidate.size() <= prefix.size() + suffix.size() || !candidate.starts_with(prefix) ||
        !candidate.ends_with(suffix)) {
      continue;
    }
    const std::string_view label = candidate.substr(prefix.size(), candidate.size() - prefix.size() - suffix.size());
    // The label must be exactly one DNS label, so it may hold neither a dot nor a colon.
    if (label.find('.') == std::string_view::npos && label.find(':') == std::string_view::npos) return true;
  }
  return false;
}

}  // namespace tolvek
