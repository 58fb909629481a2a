/*
 * Decides which Host values the server answers by reducing each name to one comparable form and
 * matching it against the listen host and a comma-separated list from the environment. The
 * constructor stores the normalised names once. allows then lets any Host through when the policy
 * does not check, lists "*" or sees no Host, lets IP literals through, and otherwise compares the
 * normalised name. host_without_port is shared by the normalisation, the literal test and the
 * refusal text.
 */
#include "server/guard/allowed_hosts.hpp"

#include <algorithm>
#include <cstdlib>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "support/utf8.hpp"

namespace tolvek {
namespace {

// The form names are compared in: lower case, without port, brackets or a final dot.
std::string normalised(std::string_view host) {
  // Trim, then drop the port, then the brackets, then one final dot: " [::1]:3000 " becomes "::1"
  // and "Example.COM.:80" becomes "example.com".
  std::string_view name = host_without_port(trim_white_space(host));
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  if (name.ends_with('.')) name.remove_suffix(1);
  return lower_ascii(name);
}

// An IPv4 address in dotted form, or an IPv6 address (written in brackets in a Host field).
bool is_address_literal(std::string_view host) {
  // Only the bracketed form is tried as IPv6; unbracketed text is tried as IPv4, so "::1" without
  // brackets is not a literal here and is judged as a name.
  const std::string_view name = host_without_port(host);
  boost::system::error_code ec;
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    boost::asio::ip::make_address_v6(std::string(name.substr(1, name.size() - 2)), ec);
  } else {
    boost::asio::ip::make_address_v4(std::string(name), ec);
  }
  return !ec;
}

bool is_localhost(std::string_view name) { return name == "localhost" || name.ends_with(".localhost"); }

}  // namespace

// Empty entries, such as the one between ",,", normalise to nothing and are skipped; "*" is
// recognised only after trimming, so "*:80" is stored as the name "*" instead.
AllowedHosts::AllowedHosts(std::string_view listen_host, std::string_view listed) : checking_(true) {
  if (const std::string own = normalised(listen_host); !own.empty()) names_.push_back(own);
  while (!listed.empty()) {
    const std::size_t comma = listed.find(',');
    const std::string_view entry = trim_white_space(listed.substr(0, comma));
    if (entry == "*") {
      any_listed_ = true;
    } else if (const std::string name = normalised(entry); !name.empty()) {
      names_.push_back(name);
    }
    listed.remove_prefix(comma == std::string_view::npos ? listed.size() : comma + 1);
  }
}

AllowedHosts AllowedHosts::any() { return AllowedHosts(); }

AllowedHosts AllowedHosts::for_server(std::string_view listen_host, bool is_dev) {
  // A variable that is set but empty still turns checking on in production, allowing only the
  // listen host, localhost names and address literals.
  const char* listed = std::getenv(std::string(kAllowedHostsVariable).c_str());
  if (listed == nullptr && !is_dev) return any();
  return AllowedHosts(listen_host, listed == nullptr ? std::string_view() : std::string_view(listed));
}

bool AllowedHosts::allows(std::optional<std::string_view> host) const {
  if (!checking_ || any_listed_ || !host) return true;
  if (is_address_literal(trim_white_space(*host))) return true;
  const std::string name = normalised(*host);
  return is_localhost(name) || std::ranges::find(names_, name) != names_.end();
}

std::string_view host_without_port(std::string_view host) {
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    return close == std::string_view::npos ? host : host.substr(0, close + 1);
  }
  // More than one colon: an IPv6 address written without brackets, which has no port.
  const std::size_t colon = host.find(':');
  // For example, "example.com:3000" gives "example.com", while "::1" (two colons) and
  // "example.com" come back unchanged.
  if (colon == std::string_view::npos || host.find(':', colon + 1) != std::string_view::npos) return host;
  return host.substr(0, colon);
}

HttpResponse host_refusal(std::string_view host) {
  return text_response(403, fmt::format("Host \"{}\" is not allowed. To allow it, add it to {}.",
                                        lossy_utf8(host_without_port(trim_white_space(host))),
                                        kAllowedHostsVariable));
}

bool origin_matches_host(std::string_view origin, std::string_view host) {
  for (const std::string_view scheme : {"http://", "https://"}) {
    if (!origin.starts_with(scheme)) continue;
    const std::string_view authority = origin.substr(scheme.size());
    return !authority.empty() && equals_ascii_case(authority, trim_white_space(host));
  }
  return false;
}

}  // namespace tolvek
