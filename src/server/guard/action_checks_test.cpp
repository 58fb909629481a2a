/*
 * Table-driven tests pin the action guard's observable behaviour: the order and exact text of
 * refusals, which peers may name a client through forwarding headers, how a forwarding chain is
 * walked from the right, and the sliding window of the rate limiter. Each row carries a reason
 * string fed to SCOPED_TRACE so that a failure names its row. The limiter tests share a fixture
 * whose clock is a plain field, so a test moves time by assigning to it between calls.
 */
#include "server/guard/action_checks.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tolvek {
namespace {

using namespace std::chrono_literals;

// These messages are compared to the refusal body byte for byte, so any change to the wording in
// validate_action_request must be made here too.
constexpr std::string_view kCrossOrigin = "Cross-origin action request blocked";
constexpr std::string_view kCrossSite = "Cross-site action request blocked";
constexpr std::string_view kBadType = "Action payload must be JSON or URL-encoded form data";

TEST(ValidateActionRequest, RefusesInCheckOrder) {
  struct Row {
    const char* why;
    HeaderList headers;
    std::size_t body_length;
    unsigned status;  // 0: passes
    std::string_view message;
  };
  // A row that breaks several rules at once shows which check runs first: a 65,537-byte body with
  // a text/plain type and a null Origin gives 413, not 415 or 403.
  const Row rows[] = {
      {"no headers at all", {}, 0, 0, ""},
      {"exactly the limit", {}, 65536, 0, ""},
      {"size is checked before everything else",
       {{"content-type", "text/plain"}, {"origin", "null"}}, 65537, 413, "Action payload is too large"},
      {"media type folded, parameters ignored", {{"Content-Type", " Application/JSON ; charset=utf-8"}}, 3, 0, ""},
      {"form posts", {{"content-type", "application/x-www-form-urlencoded"}}, 3, 0, ""},
      {"plain text", {{"content-type", "text/plain"}}, 3, 415, kBadType},
      {"an empty content type", {{"content-type", ""}}, 3, 415, kBadType},
      {"multipart is not read", {{"content-type", "multipart/form-data; boundary=x"}}, 3, 415, kBadType},
      {"an unreadable content type counts as none", {{"content-type", "text/pl\xc3\xa4in"}}, 3, 0, ""},
      {"content type before origin", {{"content-type", "text/plain"}, {"origin", "null"}}, 3, 415, kBadType},
      {"same origin, host case folded",
       {{"origin", "http://localhost:3000"}, {"host", "LOCALHOST:3000"}}, 0, 0, ""},
      {"https origin", {{"origin", "https://example.com"}, {"host", "example.com"}}, 0, 0, ""},
      {"a path after the authority is ignored",
       {{"origin", "http://example.com/x"}, {"host", "example.com"}}, 0, 0, ""},
      {"another port", {{"origin", "http://localhost:3000"}, {"host", "localhost:3001"}}, 0, 403, kCrossOrigin},
      {"origin null", {{"origin", "null"}, {"host", "null"}}, 0, 403, kCrossOrigin},
      {"scheme in capitals", {{"origin", "HTTP://localhost"}, {"host", "localhost"}}, 0, 403, kCrossOrigin},
      {"origin without host", {{"origin", "http://localhost"}}, 0, 403, kCrossOrigin},
      {"unreadable host counts as none", {{"origin", "http://a"}, {"host", "a\x01"}}, 0, 403, kCrossOrigin},
      {"unreadable origin counts as none", {{"origin", "http://a\x01"}, {"host", "b"}}, 0, 0, ""},
      {"host is a prefix of the authority",
       {{"origin", "http://example.com.evil"}, {"host", "example.com"}}, 0, 403, kCrossOrigin},
      {"origin before fetch site",
       {{"origin", "null"}, {"host", "a"}, {"sec-fetch-site", "cross-site"}}, 0, 403, kCrossOrigin},
      {"cross-site without origin", {{"sec-fetch-site", "Cross-Site"}}, 0, 403, kCrossSite},
      {"same-origin fetch", {{"sec-fetch-site", "same-origin"}}, 0, 0, ""},
      {"same-site fetch", {{"sec-fetch-site", "same-site"}}, 0, 0, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    // No also_allowed is passed, so an Origin passes only when its authority equals the Host.
    const auto refusal = validate_action_request(row.headers, row.body_length);
    if (row.status == 0) {
      EXPECT_FALSE(refusal.has_value());
      continue;
    }
    ASSERT_TRUE(refusal.has_value());
    EXPECT_EQ(refusal->status, row.status);
    EXPECT_EQ(refusal->body, row.message);
    // The refusal carries only the plain-text content type, which confirms that no other headers
    // are added.
    EXPECT_EQ(refusal->headers, (HeaderList{{"content-type", "text/plain; charset=utf-8"}}));
  }
}

TEST(ActionRateLimitKey, ClientComesFromForwardingHeadersOnlyOfTrustedPeers) {
  const TrustedProxies trusted("10.0.0.7, ::ffff:10.0.0.8, not-an-address");
  struct Row {
    const char* why;
    HeaderList headers;
    std::string_view peer;
    std::string_view key;
  };
  // In the empty-chain row X-Forwarded-For is present, so X-Real-IP is never read even though it
  // holds an address; the chain yields no entry and the key falls back to local.
  const Row rows[] = {
      {"a local peer without headers", {}, "127.0.0.1", "local:/guestbook:sign"},
      {"an unknown peer is treated as local", {}, "", "local:/guestbook:sign"},
      {"the rightmost untrusted forwarded address, trimmed",
       {{"X-Forwarded-For", " 203.0.113.5 , 10.0.0.7 "}}, "127.0.0.1", "203.0.113.5:/guestbook:sign"},
      {"x-real-ip when no x-forwarded-for", {{"x-real-ip", "198.51.100.2"}}, "::1", "198.51.100.2:/guestbook:sign"},
      {"a chain without entries gives local without falling back",
       {{"x-forwarded-for", " , "}, {"x-real-ip", "5.6.7.8"}}, "127.0.0.1", "local:/guestbook:sign"},
      {"an unreadable value gives local", {{"x-forwarded-for", "1.2.3.4\x7f"}}, "127.0.0.1", "local:/guestbook:sign"},
      {"a listed proxy is trusted", {{"x-forwarded-for", "1.2.3.4"}}, "10.0.0.7", "1.2.3.4:/guestbook:sign"},
      {"a listed mapped address matches its IPv4 peer", {{"x-forwarded-for", "1.2.3.4"}}, "10.0.0.8",
       "1.2.3.4:/guestbook:sign"},
      {"any other peer is its own client, whatever it claims",
       {{"x-forwarded-for", "1.2.3.4"}}, "192.0.2.9", "192.0.2.9:/guestbook:sign"},
      {"an IPv6 peer", {}, "2001:db8::1", "2001:db8::1:/guestbook:sign"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    EXPECT_EQ(action_rate_limit_key(row.headers, "/guestbook", "sign", row.peer, trusted), row.key);
  }
  // Nothing is escaped: the parts may hold colons themselves.
  EXPECT_EQ(action_rate_limit_key({}, "/a:b", "c:d"), "local:/a:b:c:d");
}

// Regression: the leftmost X-Forwarded-For entry, which the client writes itself, was taken as
// the client, so every caller behind an appending proxy could choose its own rate-limit key.
TEST(ForwardedClient, IsTheRightmostHopThatNoTrustedProxyVouchesFor) {
  // Only these two and loopback are trusted here; every other hop, including text that is not an
  // address, stops the walk.
  const TrustedProxies trusted("10.0.0.7, 10.0.0.8");
  struct Row {
    const char* why;
    std::string_view chain;
    std::optional<std::string> client;
  };
  const Row rows[] = {
      {"a single address", "203.0.113.5", "203.0.113.5"},
      {"a spoofed leftmost entry is passed over", "6.6.6.6, 203.0.113.5", "203.0.113.5"},
      {"listed and loopback hops on the right are walked past", "6.6.6.6, 203.0.113.5, 10.0.0.8, 127.0.0.1",
       "203.0.113.5"},
      {"IPv6 loopback and a mapped listed hop are trusted", "6.6.6.6, 198.51.100.4, ::1, ::ffff:10.0.0.7",
       "198.51.100.4"},
      {"every hop trusted: the leftmost", "10.0.0.8, 127.0.0.1, 10.0.0.7", "10.0.0.8"},
      {"empty entries are skipped", " 203.0.113.5 ,, 10.0.0.7 ,", "203.0.113.5"},
      {"a mapped client address is written as IPv4", "6.6.6.6, ::ffff:198.51.100.9", "198.51.100.9"},
      {"an IPv6 client", "6.6.6.6, 2001:db8::1, 10.0.0.7", "2001:db8::1"},
      {"text that is not an address is an untrusted hop", "203.0.113.5, unknown, 10.0.0.7", "unknown"},
      {"no entry at all", " , ,", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    EXPECT_EQ(forwarded_client(row.chain, trusted), row.client);
  }
}

// The clock starts one hour past the steady clock's epoch, so stepping it back ten minutes stays
// valid; the limiter's lambda reads now_ through this on every call.
class ActionRateLimiterTest : public ::testing::Test {
 protected:
  ActionRateLimiter::Clock::time_point now_{1h};
  ActionRateLimiter limiter_{[this] { return now_; }};

  int allowed_calls(std::string_view key, int calls) {
    int allowed = 0;
    for (int i = 0; i < calls; ++i) allowed += limiter_.allow(key) ? 1 : 0;
    return allowed;
  }
};

TEST_F(ActionRateLimiterTest, SixtyFirstCallInAMinuteIsRefusedPerKey) {
  EXPECT_EQ(allowed_calls("local:/a:sign", 61), 60);
  EXPECT_TRUE(limiter_.allow("local:/a:other")) << "another action counts separately";
  EXPECT_TRUE(limiter_.allow("1.2.3.4:/a:sign")) << "another client counts separately";
}

// Timeline: 10 calls at t and 50 at t+30s fill the window; the 30 refusals from t+31s to t+60s are
// not recorded, so at t+60s the first ten are exactly 60 s old and still count. One nanosecond
// later they are pruned, leaving 50, so 10 of 11 calls pass.
TEST_F(ActionRateLimiterTest, RefusedCallsDoNotCountAndTheWindowSlidesExactly) {
  // Ten calls at t, fifty at t+30s: the window is full.
  EXPECT_EQ(allowed_calls("k", 10), 10);
  now_ += 30s;
  EXPECT_EQ(allowed_calls("k", 50), 50);
  // Refused calls all through the minute do not extend the wait.
  for (int second = 0; second < 30; ++second) {
    now_ += 1s;
    EXPECT_FALSE(limiter_.allow("k"));
  }
  // Exactly 60 s after the first ten they still count; a moment later all ten are gone.
  EXPECT_EQ(now_ - ActionRateLimiter::Clock::time_point(1h), 60s);
  EXPECT_FALSE(limiter_.allow("k"));
  now_ += 1ns;
  EXPECT_EQ(allowed_calls("k", 11), 10);
}

// The 60 calls stay recorded because a call later than now is kept, so the 61st is refused even
// though the clock now reads ten minutes earlier.
TEST_F(ActionRateLimiterTest, TimePointsInTheFutureAreNeverPruned) {
  EXPECT_EQ(allowed_calls("k", 60), 60);
  now_ -= 10min;  // a clock that went back: the recorded calls count as 0 seconds old
  EXPECT_FALSE(limiter_.allow("k"));
}

// Time advances 600 ms after clients 0, 1000, …, 99000, which is 100 steps per outer minute, so
// each batch of 100,000 keys spans 60 s and older batches leave the window before later sweeps.
// The final check expects 59 because 4.99999 already spent one call in the loop and no time has
// passed since.
TEST_F(ActionRateLimiterTest, MemoryStaysBoundedWithManyDistinctKeys) {
  // Each client calls once and goes away; the keys of clients idle for a minute are dropped.
  for (int minute = 0; minute < 5; ++minute) {
    for (int client = 0; client < 100'000; ++client) {
      // Every key is new, so each first call must pass; new keys are what trigger a sweep once the
      // map reaches its threshold.
      ASSERT_TRUE(limiter_.allow(std::to_string(minute) + "." + std::to_string(client) + ":/a:sign"));
      if (client % 1000 == 0) now_ += 600ms;  // 100,000 calls spread over the minute
    }
  }
  // Sweeps wait for the map to double, so it holds at most about twice the last minute's keys.
  EXPECT_LT(limiter_.key_count(), 300'000u);
  // Dropping keys never lets a client of the current minute past its limit.
  EXPECT_EQ(allowed_calls("4.99999:/a:sign", 60), 59);
}

}  // namespace
}  // namespace tolvek
