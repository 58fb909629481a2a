#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "server/http/http_message.hpp"

namespace tolvek {

/// The largest action body, in bytes: the endpoint reads no more, and the checks refuse more.
inline constexpr std::size_t kActionBodyLimit = 65536;

/// Refuses an action request unfit to run, checking in this order: a body over 65,536 bytes
/// (413 "Action payload is too large"); a readable content type other than JSON or form data
/// (415 "Action payload must be JSON or URL-encoded form data"); a readable Origin whose
/// "http://" or "https://" authority is not the Host, or a missing Host (403 "Cross-origin
/// action request blocked"); a readable Sec-Fetch-Site of "cross-site" (403 "Cross-site action
/// request blocked"). The refusal is plain text without the security headers; nothing when the
/// request may proceed. A header value with bytes outside visible ASCII, space and tab counts as
/// absent. An Origin for which `also_allowed` is true passes the origin check too (the origin a
/// trusted proxy names, the listed allowed origins).
std::optional<HttpResponse> validate_action_request(
    const HeaderList& headers, std::size_t body_length,
    const std::function<bool(std::string_view origin)>& also_allowed = {});

/// True only when the request shows that a page of this server sent it: a readable Origin whose
/// "http://" or "https://" authority is the Host, or, without an Origin, a readable
/// Sec-Fetch-Site of "same-origin". A request that shows neither (an old client, a tool) counts
/// as foreign, unlike for actions: this guards development endpoints that run programs.
bool proves_same_origin(const HeaderList& headers);

/// True when every byte of the header value `value` is visible ASCII, a space or a tab: the
/// values the checks read; any other counts as no header.
bool is_readable_header_value(std::string_view value);

/// True when `address` is an IP address of the loopback interface (IPv4-mapped IPv6 counts as its
/// IPv4 address); false for any other text, the empty one included.
bool is_loopback_address(std::string_view address);

/// The peers whose forwarding headers (X-Forwarded-For, X-Real-IP) name the client: loopback
/// addresses always, and the addresses listed in TOLVEK_TRUSTED_PROXIES.
class TrustedProxies {
 public:
  /// Loopback only, plus the comma-separated addresses of `list` (entries that are not IP
  /// addresses are ignored).
  explicit TrustedProxies(std::string_view list = {});
  /// The set read from the environment variable TOLVEK_TRUSTED_PROXIES.
  static TrustedProxies from_environment();

  /// True for a loopback address, a listed one, or an unknown peer (empty text). IPv4 addresses
  /// written as IPv4-mapped IPv6 count as the IPv4 address.
  bool trusts(std::string_view peer_address) const;

 private:
  std::vector<std::string> listed_;  // normalized address texts
};

/// The client a forwarding header's comma-separated chain names: proxies append the address
/// they received from, so walking from the right, the first entry that is not a trusted proxy
/// (entries trimmed, empty ones skipped) is the last address no trusted proxy vouches for;
/// entries left of it are whatever the client wrote. When every entry is trusted, the leftmost
/// one. An IP address is given in one form (IPv4-mapped IPv6 as IPv4); other text as it stands.
/// Nothing when the chain holds no entry.
std::optional<std::string> forwarded_client(std::string_view chain, const TrustedProxies& trusted);

/// The rate-limit key "{client}:{path}:{name}". When `peer_address` is a trusted proxy, the
/// client is `forwarded_client` of X-Forwarded-For (else X-Real-IP) when that value is readable
/// and names one, else "local". For any other peer the client is its own address, whatever it
/// claims, so that a client can neither escape the limit nor exhaust someone else's.
std::string action_rate_limit_key(const HeaderList& headers, std::string_view path, std::string_view name,
                                  std::string_view peer_address = {},
                                  const TrustedProxies& trusted = TrustedProxies());

/// Counts allowed action calls per key in a sliding window: at most 60 in any 60 seconds. Not
/// synchronized: the server holds one lock around each `allow`.
class ActionRateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kMaxCalls = 60;
  static constexpr Clock::duration kWindow = std::chrono::seconds(60);

  /// A limiter reading time from `now` (the steady clock unless a test gives its own).
  explicit ActionRateLimiter(std::function<Clock::time_point()> now = Clock::now);

  /// Whether a call under `key` may run now. The key's calls more than 60 seconds old are
  /// forgotten first (one exactly 60 seconds old still counts); with 60 left the call is
  /// refused and not recorded, otherwise recorded and allowed.
  bool allow(std::string_view key);

  /// How many keys are held; keys whose calls have all left the window are dropped in sweeps
  /// that run as the map grows, so this stays near the number of recently active keys.
  std::size_t key_count() const { return calls_.size(); }

 private:
  void sweep(Clock::time_point now);

  struct TransparentHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };

  std::function<Clock::time_point()> now_;
  std::unordered_map<std::string, std::vector<Clock::time_point>, TransparentHash, std::equal_to<>> calls_;
  std::size_t sweep_at_;  // the key count that triggers the next sweep
};

}  // namespace tolvek
