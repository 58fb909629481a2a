#include "server/guard/rate_limit_store.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "server/ops/metrics.hpp"
#include "support/utf8.hpp"

namespace tolvek {
namespace {

// Accepts digits only, so a sign, spaces or "+80" fail, and at most 10 of them; `from_chars` also
// fails when the value does not fit, so a `uint16_t` port of "65536" is refused.
template <typename Number>
bool parse_decimal(std::string_view text, Number& number) {
  if (text.empty() || text.size() > 10) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

Async<bool> RateLimitStore::allow(std::string key) {
  const bool allowed = co_await decide(std::move(key));
  if (!allowed) server_counters().rate_limit_refusals.fetch_add(1, std::memory_order_relaxed);
  co_return allowed;
}

Async<bool> MemoryRateLimitStore::decide(std::string key) { co_return limiter_->allow(key); }

std::expected<RedisAddress, TolvekError> parse_redis_url(std::string_view text) {
  const auto invalid = [text] {
    return std::unexpected(TolvekError::message(
        fmt::format("Invalid TOLVEK_RATE_LIMIT_REDIS: {} (expected redis://host:port[/db])", lossy_utf8(text))));
  };
  constexpr std::string_view kScheme = "redis://";
  if (!text.starts_with(kScheme)) return invalid();
  std::string_view rest = text.substr(kScheme.size());
  RedisAddress address;
  // Everything after the first slash is the database, and an empty one such as "host:6379/" fails
  // the digit check.
  if (const std::size_t slash = rest.find('/'); slash != std::string_view::npos) {
    if (!parse_decimal(rest.substr(slash + 1), address.db)) return invalid();
    rest = rest.substr(0, slash);
  }
  std::string_view host;
  std::string_view port;
  // The bracketed form needs ':' right after ']': "[::1]:6379" gives the host "::1" and the port
  // "6379".
  if (rest.starts_with("[")) {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos || close + 1 >= rest.size() || rest[close + 1] != ':') return invalid();
    host = rest.substr(1, close - 1);
    port = rest.substr(close + 2);
  } else {
    const std::size_t colon = rest.rfind(':');
    if (colon == std::string_view::npos) return invalid();
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return invalid();  // IPv6 needs brackets
  }
  const bool host_ok = !host.empty() && std::ranges::all_of(host, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    // Control characters, space, '@', '/' and brackets are excluded, so user credentials or a
    // stray path never pass as a host.
    return byte > 32 && byte < 127 && c != '@' && c != '/' && c != '[' && c != ']';
  });
  // A port of 0 passes `parse_decimal` but is refused here, leaving 1 to 65535.
  if (!host_ok || !parse_decimal(port, address.port) || address.port == 0) return invalid();
  address.host = std::string(host);
  return address;
}

}  // namespace tolvek
