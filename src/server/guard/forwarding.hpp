#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/guard/action_checks.hpp"
#include "server/http/http_message.hpp"

namespace tolvek {

/// What forwarding headers say the client asked for: a scheme ("http" or "https", lower case)
/// and a host (a name or bracketed IPv6 address, perhaps with a port), each when given.
struct ForwardedView {
  std::optional<std::string> scheme;
  std::optional<std::string> host;
};

/// The scheme and host the standard `Forwarded` fields (every one, in order, read as one list)
/// name in their first element: its `proto` and `host` parameters, quoted or not. A list that
/// does not parse as a whole (a pair without "=", a parameter named twice in one element, an
/// unclosed quote, a proto other than http/https, a host that is not a host, a value that is
/// not readable) gives nothing at all, so garbage is never trusted in part. Nothing also
/// without such fields.
std::optional<ForwardedView> parse_forwarded(const HeaderList& headers);

/// The origin ("https://example.com") a client reached this server at through a trusted proxy:
/// when `peer_address` is trusted, the scheme and host of `parse_forwarded`, each missing one
/// from the first entry of X-Forwarded-Proto and X-Forwarded-Host (ignored when not a scheme or
/// a host), the rest from the request itself ("http", the Host field). Empty when the peer is
/// not trusted, when no forwarding header gives anything, or when no host is known; always empty
/// when TOLVEK_FORWARDED_ORIGIN=0 was set at the first call.
std::string forwarded_origin(const HeaderList& headers, std::string_view peer_address, const TrustedProxies& trusted);

/// The origins listed in TOLVEK_ALLOWED_ORIGINS as allowed to call actions besides the server's
/// own: "scheme://host[:port]" entries, where a host starting with "*." stands for exactly one
/// further label ("https://*.example.com" allows "https://shop.example.com", neither
/// "https://example.com" nor "https://a.b.example.com"). Compared without regard to ASCII case;
/// the port must be the one listed. Entries that are not such origins are ignored.
class AllowedOrigins {
 public:
  explicit AllowedOrigins(std::string_view list = {});
  /// The list read from the environment variable TOLVEK_ALLOWED_ORIGINS.
  static AllowedOrigins from_environment();

  /// True when `origin` (an Origin field value) is listed or matches a listed wildcard.
  bool allows(std::string_view origin) const;
  bool empty() const { return listed_.empty(); }

 private:
  std::vector<std::string> listed_;  // lower case, without a final "/"
};

}  // namespace tolvek
