// RouteTable decisions: the built-in rules, rules from a route document, networks written with host
// bits, refused CIDR texts and domain suffixes.
#include "masque/core/route.hpp"

#include <gtest/gtest.h>

namespace masque::core {
namespace {

// make_address throws on text that is no address, so a typing error in a table fails the test.
TargetAddr ip(std::string_view text) { return SocketAddr(asio::ip::make_address(text), 443); }
// Keeps the text as a name even when it looks like an address, which the cases for unresolved
// names rely on.
TargetAddr host(std::string text) { return TargetAddr(std::move(text), 443); }

constexpr auto NET = RouteDecision::TunnelByNet;
constexpr auto DOMAIN = RouteDecision::TunnelByDomain;
constexpr auto DIRECT = RouteDecision::Direct;

TEST(RouteTable, BuiltinTable) {
  const auto t = RouteTable::builtin();
  ASSERT_EQ(t.nets().size(), 7u);
  ASSERT_EQ(t.domain_suffixes().size(), 7u);
  for (const auto& s : t.domain_suffixes()) {
    // Each built-in suffix has two labels and no capitals; since matching does not lower-case
    // suffixes, one with capitals could not match.
    EXPECT_EQ(std::count(s.begin(), s.end(), '.'), 1) << s;
    EXPECT_TRUE(std::none_of(s.begin(), s.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) << s;
  }
  // Taken from the table itself, so the cases below hold whichever suffix comes first.
  const std::string& sfx = t.domain_suffixes().front();
  const struct {
    TargetAddr target;
    RouteDecision want;
  } cases[] = {
      {ip("149.154.167.41"), NET},
      {ip("149.154.160.0"), NET},
      {ip("149.154.175.255"), NET},
      {ip("149.154.176.1"), DIRECT},
      {ip("149.154.159.255"), DIRECT},
      {ip("91.108.59.255"), NET},
      {ip("91.108.60.0"), DIRECT},
      {ip("91.105.193.255"), NET},
      {ip("91.105.194.0"), DIRECT},
      {ip("194.221.250.17"), NET},
      {ip("8.8.8.8"), DIRECT},
      {ip("2001:67c:4e8::1"), DIRECT},
      {ip("::ffff:149.154.167.41"), DIRECT},  // mapped addresses only match IPv6 networks
      {host(sfx), DOMAIN},
      {host("web." + sfx), DOMAIN},
      {host("a.b." + sfx), DOMAIN},
      {host("x" + sfx), DIRECT},  // ends with the suffix but not at a label boundary
      {host("WeB." + std::string(1, static_cast<char>(std::toupper(sfx[0]))) + sfx.substr(1)), DOMAIN},
      {host(sfx + "."), DIRECT},         // trailing dot is not removed
      {host("149.154.167.41"), DIRECT},  // host names are never resolved or read as addresses
      {host(""), DIRECT},
  };
  for (const auto& c : cases) EXPECT_EQ(t.decide(c.target), c.want) << c.target.display();
  for (const auto& s : t.domain_suffixes()) EXPECT_EQ(t.decide(host("x." + s)), DOMAIN) << s;
}

TEST(RouteTable, FromRouteReplacesTheBuiltinRules) {
  auto t = RouteTable::from_route({"10.0.0.0/8", "2001:db8::/32"}, {});
  ASSERT_TRUE(t) << t.error().display();
  const struct {
    TargetAddr target;
    RouteDecision want;
  } cases[] = {
      {ip("10.1.2.3"), NET},          {ip("11.0.0.0"), DIRECT}, {ip("2001:db8::1"), NET}, {ip("2001:db9::1"), DIRECT},
      {ip("149.154.167.41"), DIRECT},  // built-in networks are gone
      {host("telegram.org"), DIRECT}, {host(""), DIRECT},
  };
  for (const auto& c : cases) EXPECT_EQ(t->decide(c.target), c.want) << c.target.display();
}

TEST(RouteTable, NetworksKeepHostBitsAndCoverTheirRange) {
  auto t = RouteTable::from_route({"91.108.4.1/22", "0.0.0.0/0", "fe80::1/128", "2001:db8:ff::1/40"}, {});
  ASSERT_TRUE(t);
  // The network keeps the address as written, host bits included, although matching ignores them.
  EXPECT_EQ(std::get<asio::ip::network_v4>(t->nets()[0]).to_string(), "91.108.4.1/22");
  const struct {
    std::vector<std::string> nets;
    TargetAddr target;
    RouteDecision want;
  } cases[] = {
      {{"91.108.4.1/22"}, ip("91.108.4.0"), NET},
      {{"91.108.4.1/22"}, ip("91.108.7.255"), NET},
      {{"91.108.4.1/22"}, ip("91.108.8.0"), DIRECT},
      {{"0.0.0.0/0"}, ip("255.255.255.255"), NET},
      {{"0.0.0.0/0"}, ip("::1"), DIRECT},
      {{"::/0"}, ip("1.2.3.4"), DIRECT},
      {{"::/0"}, ip("::ffff:1.2.3.4"), NET},
      {{"1.2.3.4/32"}, ip("1.2.3.4"), NET},
      {{"1.2.3.4/32"}, ip("1.2.3.5"), DIRECT},
      {{"fe80::1/128"}, ip("fe80::1"), NET},
      {{"fe80::1/128"}, ip("fe80::2"), DIRECT},
      {{"2001:db8:ff::1/40"}, ip("2001:db8:ff:ffff::"), NET},
      {{"2001:db8:ff::1/40"}, ip("2001:db8:100::"), DIRECT},
      {{"2001:db8:ff::1/39"}, ip("2001:db8:fe::"), NET},
      {{}, ip("1.2.3.4"), DIRECT},
  };
  for (const auto& c : cases) {
    auto table = RouteTable::from_route(c.nets, {});
    ASSERT_TRUE(table);
    EXPECT_EQ(table->decide(c.target), c.want) << (c.nets.empty() ? "none" : c.nets[0]) << " " << c.target.display();
  }
}

TEST(RouteTable, BadNetworkTextsFail) {
  // 4294967304 is 2^32 + 8 and 4294967424 is 2^32 + 128, so a parser that wrapped to 32 bits would
  // accept them as /8 and /128.
  for (const char* bad : {"10.0.0.1", "10.0.0.0/33", "2001:db8::/129", " 10.0.0.0/8", "10.0.0.0/8 ", "10.0.0.0/",
                          "example.test/8", "10.0.0.0/-1", "10.0.0.0/4294967304", "::/4294967424", ""}) {
    // The bad text follows a good network, so one bad entry must fail the whole table instead of
    // being skipped.
    auto t = RouteTable::from_route({"10.0.0.0/8", bad}, {"telegram.org"});
    ASSERT_FALSE(t) << bad;
    EXPECT_EQ(t.error().kind(), TunnelErrorKind::InvalidTarget);
    EXPECT_EQ(t.error().display(), fmt::format("invalid target address: bad CIDR {}: Invalid argument", bad));
  }
}

TEST(RouteTable, DomainSuffixesAreTakenAsGiven) {
  // A host matches when its lower-cased form equals the suffix or ends with a dot and the suffix.
  // With an empty suffix that leaves the empty host and hosts ending in a dot: "anything."
  // matches, "anything" does not.
  const struct {
    std::vector<std::string> suffixes;
    std::string host;
    bool match;
  } cases[] = {
      {{"example.test"}, "example.test", true},
      {{"example.test"}, "EXAMPLE.Test", true},
      {{"example.test"}, "a.example.test", true},
      {{"example.test"}, "aexample.test", false},
      {{"example.test"}, "example.test.", false},
      {{"Example.test"}, "example.test", false},  // suffixes are not lower-cased
      {{"Example.test"}, "Example.test", false},
      {{" example.test"}, "example.test", false},  // nor trimmed
      {{""}, "", true},
      {{""}, "anything.", true},
      {{""}, "anything", false},
      {{}, "example.test", false},
      {{"a.test", "b.test"}, "x.b.test", true},
  };
  for (const auto& c : cases) {
    auto t = RouteTable::from_route({}, c.suffixes);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->matches_domain(c.host), c.match) << "'" << c.host << "'";
    // With no networks in the table, decide has to agree with matches_domain.
    EXPECT_EQ(t->decide(host(c.host)), c.match ? DOMAIN : DIRECT) << "'" << c.host << "'";
  }
}

}  // namespace
}  // namespace masque::core
