/*
 * Tests the Host allow policy and its helpers. One policy, built from a listen host and a comma
 * list, is checked against a table of Host values. Further tests cover a "*" entry and the
 * pass-through policy, port stripping, the 403 refusal, and matching an Origin against a Host.
 * Each table row carries its reason, which SCOPED_TRACE prints so that a failing row names itself.
 */
#include "server/guard/allowed_hosts.hpp"

#include <gtest/gtest.h>

namespace tolvek {
namespace {

TEST(AllowedHosts, AnswersAddressesLoopbackNamesTheListenHostAndListedNamesOnly) {
  // The list has padded spaces, an entry in mixed case with a port, and a bracketed IPv6 entry.
  // The rows below expect entries to be trimmed, read without regard to case and read without
  // their ports.
  const AllowedHosts policy("dev.box", " app.example , Other.Example:8443,[fd00::1]");
  struct Row {
    // Optional so that a request with no Host field at all can be told apart from one with an
    // empty Host.
    std::optional<std::string_view> host;
    bool allowed;
    std::string_view why;
  };
  const Row rows[] = {
      {"localhost:3000", true, "the loopback name"},
      {"LOCALHOST", true, "names ignore case"},
      {"shop.localhost:3000", true, "*.localhost always resolves to loopback"},
      {"localhost.:3000", true, "a final dot names the same host"},
      {"127.0.0.1:3000", true, "an IPv4 literal cannot be rebound"},
      {"192.168.1.20", true, "any IPv4 literal, as a phone on the LAN uses"},
      {"[::1]:3000", true, "an IPv6 literal in brackets"},
      {"[fe80::1]", true, "an IPv6 literal without port"},
      {"dev.box:3000", true, "the host the server was told to listen on"},
      {"app.example", true, "a listed name, any port"},
      {"other.example:9000", true, "a listed entry's port is ignored"},
      {std::nullopt, true, "no Host at all: an HTTP/1.0 tool, never a browser"},
      {"evil.example:3000", false, "a rebinding name"},
      {"localhost.evil.example", false, "loopback only as the last label"},
      {"evillocalhost", false, "a suffix that is not a label"},
      {"127.0.0.1.nip.io", false, "a name that looks like an address"},
      {"sub.app.example", false, "listed names do not cover their subdomains"},
      {"", false, "an empty Host names nothing"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    EXPECT_EQ(policy.allows(row.host), row.allowed);
  }
}

TEST(AllowedHosts, AStarOrAPolicyThatDoesNotCheckLetsEveryHostThrough) {
  // A "*" entry anywhere in the list lets every host through, even beside ordinary names.
  EXPECT_TRUE(AllowedHosts("localhost", "a.example,*").allows("evil.example"));
  EXPECT_TRUE(AllowedHosts::any().allows("evil.example"));
}

TEST(AllowedHosts, HostWithoutPort) {
  EXPECT_EQ(host_without_port("example.com:3000"), "example.com");
  EXPECT_EQ(host_without_port("example.com"), "example.com");
  EXPECT_EQ(host_without_port("[::1]:3000"), "[::1]");
  // Without brackets, "::1" stays whole: the colons of a bare IPv6 address are not read as a port
  // separator.
  EXPECT_EQ(host_without_port("::1"), "::1");
}

TEST(AllowedHosts, RefusalNamesTheHostWithoutPortAndTheSetting) {
  const HttpResponse refusal = host_refusal("evil.example:3000");
  EXPECT_EQ(refusal.status, 403u);
  // The body names the host with its port removed, and the environment variable that would allow
  // it.
  EXPECT_EQ(refusal.body, "Host \"evil.example\" is not allowed. To allow it, add it to TOLVEK_ALLOWED_HOSTS.");
  EXPECT_EQ(refusal.header("content-type"), "text/plain; charset=utf-8");
}

TEST(AllowedHosts, OriginMatchesHostOnlyWithTheSameHostAndPort) {
  struct Row {
    std::string_view origin, host;
    bool matches;
  };
  // A match needs an http or https origin whose host and port equal the Host field, without regard
  // to case. "null", other schemes, a different port and an empty host never match.
  const Row rows[] = {
      {"http://localhost:3000", "localhost:3000", true},
      {"https://App.Example", "app.example", true},
      {"http://localhost:3001", "localhost:3000", false},
      {"http://evil.example:3000", "localhost:3000", false},
      {"null", "localhost:3000", false},
      {"ws://localhost:3000", "localhost:3000", false},
      {"http://", "", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.origin) + " vs " + std::string(row.host));
    EXPECT_EQ(origin_matches_host(row.origin, row.host), row.matches);
  }
}

}  // namespace
}  // namespace tolvek
