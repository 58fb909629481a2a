#include "server/guard/action_checks.hpp"

#include <algorithm>
#include <cstdlib>

#include <boost/asio/ip/address.hpp>

#include "support/utf8.hpp"

namespace tolvek {
namespace {

// The keys held before the first sweep, and the least the next sweep waits for.
constexpr std::size_t kSweepFloor = 1024;

bool readable(std::string_view value) { return is_readable_header_value(value); }

// The header's first value when it is readable; an unreadable value counts as no header.
std::optional<std::string_view> readable_header(const HeaderList& headers, std::string_view name) {
  const auto value = find_header(headers, name);
  if (!value || !readable(*value)) return std::nullopt;
  return value;
}

HttpResponse refuse(unsigned status, std::string_view message) { return text_response(status, std::string(message)); }

bool content_type_allowed(std::string_view value) {
  const std::string media_type = lower_ascii(trim_white_space(value.substr(0, value.find(';'))));
  return media_type == "application/json" || media_type == "application/x-www-form-urlencoded";
}

bool same_origin(std::string_view origin, std::optional<std::string_view> host) {
  if (!host || origin.size() < 7) return false;
  std::string_view rest;
  if (origin.starts_with("http://")) {
    rest = origin.substr(7);
  } else if (origin.starts_with("https://")) {
    rest = origin.substr(8);
  } else {
    return false;
  }
  return equals_ascii_case(rest.substr(0, rest.find('/')), *host);
}

// The address as text in one form: IPv4-mapped IPv6 as IPv4. Nothing for text that is not an
// IP address.
std::optional<boost::asio::ip::address> parse_address(std::string_view text) {
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(std::string(trim_white_space(text)), ec);
  if (ec) return std::nullopt;
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

}  // namespace

std::optional<HttpResponse> validate_action_request(const HeaderList& headers, std::size_t body_length,
                                                    const std::function<bool(std::string_view origin)>& also_allowed) {
  if (body_length > kActionBodyLimit) return refuse(413, "Action payload is too large");
  if (const auto type = readable_header(headers, "content-type"); type && !content_type_allowed(*type)) {
    return refuse(415, "Action payload must be JSON or URL-encoded form data");
  }
  if (const auto origin = readable_header(headers, "origin");
      origin && !same_origin(*origin, readable_header(headers, "host")) && !(also_allowed && also_allowed(*origin))) {
    return refuse(403, "Cross-origin action request blocked");
  }
  if (const auto site = readable_header(headers, "sec-fetch-site"); site && equals_ascii_case(*site, "cross-site")) {
    return refuse(403, "Cross-site action request blocked");
  }
  return std::nullopt;
}

bool proves_same_origin(const HeaderList& headers) {
  if (const auto origin = readable_header(headers, "origin")) {
    return same_origin(*origin, readable_header(headers, "host"));
  }
  const auto site = readable_header(headers, "sec-fetch-site");
  return site && equals_ascii_case(*site, "same-origin");
}

bool is_readable_header_value(std::string_view value) {
  return std::ranges::all_of(value, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte >= 33 && byte <= 126) || byte == ' ' || byte == '\t';
  });
}

bool is_loopback_address(std::string_view address) {
  const auto parsed = parse_address(address);
  return parsed && parsed->is_loopback();
}

TrustedProxies::TrustedProxies(std::string_view list) {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    if (const auto address = parse_address(list.substr(0, comma))) listed_.push_back(address->to_string());
    list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
  }
}

TrustedProxies TrustedProxies::from_environment() {
  const char* value = std::getenv("TOLVEK_TRUSTED_PROXIES");
  return TrustedProxies(value == nullptr ? std::string_view() : std::string_view(value));
}

bool TrustedProxies::trusts(std::string_view peer_address) const {
  if (peer_address.empty()) return true;
  // The loopback peers as the listener writes them (a proxy on the same machine, a local
  // client) are known without parsing the address: this runs for every request.
  if (peer_address == "127.0.0.1" || peer_address == "::1") return true;
  const auto address = parse_address(peer_address);
  if (!address) return false;
  return address->is_loopback() || std::ranges::find(listed_, address->to_string()) != listed_.end();
}

std::optional<std::string> forwarded_client(std::string_view chain, const TrustedProxies& trusted) {
  std::optional<std::string_view> candidate;
  while (!chain.empty()) {
    const std::size_t comma = chain.rfind(',');
    const std::string_view entry = trim_white_space(comma == std::string_view::npos ? chain : chain.substr(comma + 1));
    chain = chain.substr(0, comma == std::string_view::npos ? 0 : comma);
    if (entry.empty()) continue;
    // Each entry replaces the one to its right until an untrusted one ends the walk, so an
    // all-trusted chain leaves its leftmost entry.
    candidate = entry;
    if (!trusted.trusts(entry)) break;
  }
  if (!candidate) return std::nullopt;
  const auto address = parse_address(*candidate);
  return address ? address->to_string() : std::string(*candidate);
}

std::string action_rate_limit_key(const HeaderList& headers, std::string_view path, std::string_view name,
                                  std::string_view peer_address, const TrustedProxies& trusted) {
  std::string client;
  if (trusted.trusts(peer_address)) {
    client = "local";
    // The first of the two headers present decides, even when its value cannot be used.
    auto forwarded = find_header(headers, "x-forwarded-for");
    if (!forwarded) forwarded = find_header(headers, "x-real-ip");
    if (forwarded && readable(*forwarded)) {
      if (auto named = forwarded_client(*forwarded, trusted)) client = std::move(*named);
    }
  } else {
    const auto address = parse_address(peer_address);
    client = address ? address->to_string() : std::string(peer_address);
  }
  std::string key;
  key.reserve(client.size() + path.size() + name.size() + 2);
  key.append(client).append(":").append(path).append(":").append(name);
  return key;
}

ActionRateLimiter::ActionRateLimiter(std::function<Clock::time_point()> now)
    : now_(std::move(now)), sweep_at_(kSweepFloor) {}

bool ActionRateLimiter::allow(std::string_view key) {
  const Clock::time_point now = now_();
  auto found = calls_.find(key);
  if (found == calls_.end()) {
    if (calls_.size() + 1 >= sweep_at_) sweep(now);
    found = calls_.emplace(std::string(key), std::vector<Clock::time_point>()).first;
  }
  auto& calls = found->second;
  // A time point in the future counts as 0 seconds old, so it is never pruned.
  std::erase_if(calls, [now](Clock::time_point call) { return call < now && now - call > kWindow; });
  if (calls.size() >= kMaxCalls) return false;
  calls.push_back(now);
  return true;
}

void ActionRateLimiter::sweep(Clock::time_point now) {
  // A key whose calls have all left the window would be pruned to nothing on its next lookup,
  // so dropping it now changes no answer.
  std::erase_if(calls_, [now](const auto& entry) {
    return std::ranges::all_of(entry.second, [now](Clock::time_point call) { return call < now && now - call > kWindow; });
  });
  // Wait for the map to double before sweeping again: each sweep is paid for by as many new
  // keys as it visits.
  sweep_at_ = std::max(kSweepFloor, 2 * calls_.size());
}

}  // namespace tolvek
