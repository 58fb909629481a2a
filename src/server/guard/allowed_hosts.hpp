#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/http/http_message.hpp"

namespace tolvek {

/// The environment variable that lists further names the server answers to.
inline constexpr std::string_view kAllowedHostsVariable = "TOLVEK_ALLOWED_HOSTS";

/// Which `Host` values a server answers. A page on a name its author controls can make that
/// name resolve to 127.0.0.1 (DNS rebinding) and then read from this server as its own origin;
/// such a request still carries the attacker's name in `Host`. So a checking policy answers only
/// a Host that is an IP address literal (rebinding needs a name), "localhost" or a name ending in
/// ".localhost", the host the server listens on, or a listed name; the port is never compared.
/// Names are compared without regard to ASCII case and a final dot. A listed "*" lets every Host
/// through. A request without a Host (HTTP/1.0 from a tool, never a browser) is let through.
class AllowedHosts {
 public:
  /// A policy that checks: `listen_host` is the host given to the server (a name, an address, or
  /// an IPv6 address in brackets); `listed` a comma-separated list of further names, each
  /// perhaps with a port, which is ignored.
  AllowedHosts(std::string_view listen_host, std::string_view listed);
  /// A policy that lets every Host through.
  static AllowedHosts any();
  /// The policy of a server: checking in development; in production only when
  /// TOLVEK_ALLOWED_HOSTS is set. Either way the variable's names are allowed.
  static AllowedHosts for_server(std::string_view listen_host, bool is_dev);

  /// True when a request with this `Host` field value (or without one, nothing) is answered.
  bool allows(std::optional<std::string_view> host) const;

 private:
  AllowedHosts() = default;
  bool checking_ = false;
  bool any_listed_ = false;
  std::vector<std::string> names_;  // normalised: lower case, no port, brackets or final dot
};

/// The host part of a Host field value: "example.com:3000" gives "example.com", "[::1]:3000"
/// gives "[::1]"; the text as given when there is no port.
std::string_view host_without_port(std::string_view host);

/// The answer to a request whose Host is not allowed: 403, plain text,
/// `Host "evil.example" is not allowed. To allow it, add it to TOLVEK_ALLOWED_HOSTS.`
/// naming the host without its port.
HttpResponse host_refusal(std::string_view host);

/// True when `origin` ("http://localhost:3000") names the same host and port as the `host`
/// field value ("localhost:3000"), with the scheme http or https, ignoring ASCII case.
bool origin_matches_host(std::string_view origin, std::string_view host);

}  // namespace tolvek
