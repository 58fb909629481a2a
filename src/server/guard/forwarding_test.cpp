/*
 * Tests forwarded_origin with trusted and untrusted peers, Forwarded and X-Forwarded-* headers in
 * combination, and malformed Forwarded lists. Further tests cover AllowedOrigins with exact
 * entries and one-label wildcards, and validate_action_request accepting an origin through a
 * further-allowed predicate. Each table row carries a reason that SCOPED_TRACE prints.
 */
#include "server/guard/forwarding.hpp"

#include <gtest/gtest.h>

namespace tolvek {
namespace {

TEST(ForwardedOrigin, TrustedPeersNameSchemeAndHost) {
  const TrustedProxies trusted("10.0.0.7");
  struct Row {
    const char* why;
    HeaderList headers;
    std::string_view peer;
    std::string_view origin;  // empty: the request's own view stands
  };
  // The row "several Forwarded fields" expects nothing, because the proto and host fall into the
  // second element. The row "garbage in a later element" expects the whole list refused, leaving
  // X-Forwarded-Proto "http" and the Host "a".
  const Row rows[] = {
      {"no forwarding headers", {{"host", "app:3000"}}, "127.0.0.1", ""},
      {"the usual pair from a TLS proxy",
       {{"host", "127.0.0.1:3000"}, {"x-forwarded-proto", "https"}, {"x-forwarded-host", "Example.COM"}},
       "127.0.0.1", "https://example.com"},
      {"proto alone keeps the Host", {{"host", "app.test"}, {"x-forwarded-proto", "HTTPS"}}, "10.0.0.7", "https://app.test"},
      {"host alone keeps http", {{"host", "a"}, {"x-forwarded-host", "b.test:8443"}}, "127.0.0.1", "http://b.test:8443"},
      {"a chain of protos: the first proxy's",
       {{"host", "a"}, {"x-forwarded-proto", "https, http"}}, "127.0.0.1", "https://a"},
      {"an untrusted peer's headers are ignored",
       {{"host", "a"}, {"x-forwarded-proto", "https"}, {"x-forwarded-host", "evil.test"}}, "203.0.113.9", ""},
      {"an untrusted peer's Forwarded is ignored",
       {{"host", "a"}, {"forwarded", "proto=https;host=evil.test"}}, "203.0.113.9", ""},
      {"a proto that is no scheme is ignored", {{"host", "a"}, {"x-forwarded-proto", "javascript"}}, "127.0.0.1", ""},
      {"a host carrying a path is ignored",
       {{"host", "a"}, {"x-forwarded-proto", "https"}, {"x-forwarded-host", "evil.test/x"}}, "127.0.0.1", "https://a"},
      {"a host carrying a user is ignored", {{"host", "a"}, {"x-forwarded-host", "u@evil.test"}}, "127.0.0.1", ""},
      {"Forwarded, first element, quoted host",
       {{"host", "a"}, {"forwarded", "for=192.0.2.60;proto=https;host=\"shop.test:8443\", for=10.0.0.7;proto=http"}},
       "127.0.0.1", "https://shop.test:8443"},
      {"Forwarded names in any case", {{"host", "a"}, {"Forwarded", "Proto=HTTPS;HOST=B.test"}}, "127.0.0.1", "https://b.test"},
      {"Forwarded wins over X-Forwarded-*",
       {{"host", "a"}, {"forwarded", "proto=https;host=b.test"}, {"x-forwarded-host", "c.test"}}, "127.0.0.1", "https://b.test"},
      {"Forwarded without host takes X-Forwarded-Host",
       {{"host", "a"}, {"forwarded", "proto=https"}, {"x-forwarded-host", "c.test"}}, "127.0.0.1", "https://c.test"},
      {"several Forwarded fields read as one list",
       {{"host", "a"}, {"forwarded", "for=1.2.3.4"}, {"forwarded", "proto=https;host=late.test"}}, "127.0.0.1", ""},
      {"garbage in a later element refuses the whole list",
       {{"host", "a"}, {"forwarded", "proto=https;host=b.test, for"}, {"x-forwarded-proto", "http"}}, "127.0.0.1", "http://a"},
      {"an unclosed quote", {{"host", "a"}, {"forwarded", "proto=https;host=\"b.test"}}, "127.0.0.1", ""},
      {"a parameter named twice", {{"host", "a"}, {"forwarded", "proto=https;proto=http"}}, "127.0.0.1", ""},
      {"a bad proto refuses the host beside it",
       {{"host", "a"}, {"forwarded", "proto=ftp;host=b.test"}}, "127.0.0.1", ""},
      {"a bad host refuses the proto beside it",
       {{"host", "a"}, {"forwarded", "proto=https;host=\"b.test/x\""}}, "127.0.0.1", ""},
      {"an unreadable Forwarded", {{"host", "a"}, {"forwarded", "proto=https;host=b\x01"}}, "127.0.0.1", ""},
      {"no usable Host for a forwarded proto", {{"x-forwarded-proto", "https"}}, "127.0.0.1", ""},
      {"an IPv6 host", {{"host", "a"}, {"x-forwarded-host", "[2001:db8::1]:8443"}}, "127.0.0.1", "http://[2001:db8::1]:8443"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    EXPECT_EQ(forwarded_origin(row.headers, row.peer, trusted), row.origin);
  }
}

TEST(AllowedOrigins, ListedOriginsAndOneLabelWildcards) {
  // The list mixes padding, upper case, a wildcard with a port, a non-origin and a two-star entry;
  // construction drops the last two.
  const AllowedOrigins allowed(" https://Shop.example.com , https://*.example.org:8443,not an origin,http://*.*.test");
  struct Row {
    const char* why;
    std::string_view origin;
    bool allowed;
  };
  const Row rows[] = {
      {"listed, case folded", "HTTPS://shop.EXAMPLE.com", true},
      {"another scheme", "http://shop.example.com", false},
      {"another port", "https://shop.example.com:444", false},
      {"one label under the wildcard", "https://eu.example.org:8443", true},
      {"the wildcard's own domain", "https://example.org:8443", false},
      {"two labels under the wildcard", "https://a.eu.example.org:8443", false},
      {"wildcard without its port", "https://eu.example.org", false},
      {"a suffix that is no label boundary", "https://evilexample.org:8443", false},
      {"an entry with two stars is no origin", "http://a.b.test", false},
      {"origin null", "null", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    EXPECT_EQ(allowed.allows(row.origin), row.allowed);
  }
  // A default-constructed list is empty and allows nothing.
  EXPECT_FALSE(AllowedOrigins().allows("https://shop.example.com"));
}

TEST(ValidateActionRequest, FurtherAllowedOriginsPassTheOriginCheck) {
  // The predicate plays the part of the further allowed origins passed to the check.
  const auto also = [](std::string_view origin) { return origin == "https://public.test"; };
  const HeaderList forwarded{{"origin", "https://public.test"}, {"host", "127.0.0.1:3000"}};
  // No response means the request is accepted.
  EXPECT_FALSE(validate_action_request(forwarded, 0, also).has_value());
  const HeaderList own{{"origin", "http://127.0.0.1:3000"}, {"host", "127.0.0.1:3000"}};
  // The server's own origin, matching the Host field, still passes when a predicate is given.
  EXPECT_FALSE(validate_action_request(own, 0, also).has_value());
  const HeaderList other{{"origin", "https://other.test"}, {"host", "127.0.0.1:3000"}};
  // Any origin that is neither the request's own nor allowed by the predicate is refused.
  const auto refusal = validate_action_request(other, 0, also);
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(refusal->status, 403u);
  EXPECT_EQ(refusal->body, "Cross-origin action request blocked");
}

}  // namespace
}  // namespace tolvek
