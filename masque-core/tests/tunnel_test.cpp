// The shared tunnel types: TunnelError texts, target and socket address forms, the authority check
// both transports share, the Basic credential and Bytes slices.
#include "masque/core/tunnel.hpp"

#include <gtest/gtest.h>

namespace masque::core {
namespace {

// Each kind puts its own prefix before the detail, except other(), whose text is shown as it is.
TEST(TunnelError, DisplayTexts) {
  struct Case {
    TunnelError err;
    std::string text;
  } cases[] = {
      {TunnelError::io(std::string("End of file")), "io error: End of file"},
      {TunnelError::quic_connect("x"), "quic connect failed: x"},
      {TunnelError::quic_connection("x"), "quic connection lost: x"},
      {TunnelError::h3_stream("x"), "http/3 stream error: x"},
      {TunnelError::h3_connection("x"), "http/3 connection error: x"},
      {TunnelError::tls("x"), "tls error: x"},
      {TunnelError::invalid_target("x"), "invalid target address: x"},
      {TunnelError::unexpected_status(407), "proxy returned unexpected status: 407"},
      {TunnelError::other("plain text"), "plain text"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.display(), c.text);
}

TEST(TargetAddr, Display) {
  using asio::ip::make_address;
  EXPECT_EQ(TargetAddr(SocketAddr(make_address("149.154.167.41"), 443)).display(), "149.154.167.41:443");
  EXPECT_EQ(TargetAddr(SocketAddr(make_address("2001:db8::1"), 443)).display(), "[2001:db8::1]:443");
  // A host given as text is bracketed when it is an IPv6 literal, or the port could not be told
  // from the address.
  EXPECT_EQ(TargetAddr("2001:db8::1", 443).display(), "[2001:db8::1]:443");
  EXPECT_EQ(TargetAddr("example.test", 80).display(), "example.test:80");
  EXPECT_EQ(TargetAddr("1.2.3.4", 80).display(), "1.2.3.4:80");
  // An address given as text stays a host name in the type, even though it displays just like a
  // parsed one.
  EXPECT_FALSE(TargetAddr("1.2.3.4", 80).is_socket_addr());
}

TEST(Authority, OneRuleForBothTransports) {
  struct Case {
    std::string_view authority;
    // Names the first bad byte, not the character: the two-byte é in the "caf" row is reported as
    // 0xc3.
    std::optional<std::string> problem;
  } cases[] = {
      {"example.test:443", std::nullopt},
      {"149.154.167.41:443", std::nullopt},
      {"[2001:db8::1]:443", std::nullopt},
      {"under_score-dash.test:80", std::nullopt},
      {"user@example.test:443", "invalid character 0x40 in host"},
      {"a b:443", "invalid character 0x20 in host"},
      {"a/b:443", "invalid character 0x2f in host"},
      {"a?b:443", "invalid character 0x3f in host"},
      {"a#b:443", "invalid character 0x23 in host"},
      {"a\\b:443", "invalid character 0x5c in host"},
      {"a\x7f:443", "invalid character 0x7f in host"},
      {"caf\xc3\xa9.test:443", "invalid character 0xc3 in host"},
      {"a[b]:443", "invalid character 0x5b in host"},
      {":443", "empty host"},
      {"[2001:db8::1", "unclosed IPv6 literal"},
      {"[example.test]:443", "invalid IPv6 literal"},
      {"[2001:db8::1]x443", "invalid character after the IPv6 literal"},
      {"example.test:", "invalid port"},
      {"example.test:https", "invalid port"},
  };
  for (const auto& c : cases) EXPECT_EQ(authority_problem(c.authority), c.problem) << c.authority;
  // A bare host, as a connect-udp path carries it: an IPv6 literal stands without brackets.
  EXPECT_EQ(host_problem("2001:db8::1"), std::nullopt);
  EXPECT_EQ(host_problem("a@b"), "invalid character 0x40 in host");
  EXPECT_EQ(host_problem(""), "empty host");
}

TEST(SocketAddr, ParseLiteralForms) {
  EXPECT_EQ(to_string(*parse_socket_addr("203.0.113.7:443")), "203.0.113.7:443");
  EXPECT_EQ(to_string(*parse_socket_addr("[2001:db8::1]:443")), "[2001:db8::1]:443");
  // IPv4 texts are written without the resolver library; they read as inet_ntop writes them.
  for (const char* text : {"0.0.0.0:0", "255.255.255.255:65535", "10.0.0.1:80", "127.0.0.1:41080", "192.168.100.9:7"}) {
    const auto addr = parse_socket_addr(text);
    ASSERT_TRUE(addr) << text;
    EXPECT_EQ(to_string(*addr), text);
    EXPECT_EQ(ip_to_string(addr->address()), addr->address().to_string()) << text;
    // Log lines format them without building the string first.
    EXPECT_EQ(fmt::format("{}", *addr), text);
    EXPECT_EQ(fmt::format("{} ", TargetAddr(*addr)), std::string(text) + " ");
  }
  EXPECT_EQ(fmt::format("{}", *parse_socket_addr("[2001:db8::1]:443")), "[2001:db8::1]:443");
  EXPECT_EQ(fmt::format("{}", TargetAddr("example.test", 80)), "example.test:80");
  EXPECT_EQ(ip_to_string(asio::ip::make_address("2001:db8::1")), "2001:db8::1");
  for (const char* bad : {"node.example:443", "203.0.113.7", "2001:db8::1:443", "1.2.3.4:65536", "[2001:db8::1]443",
                          "1.2.3.4:", ":80", "[1.2.3.4]:80"}) {
    EXPECT_FALSE(parse_socket_addr(bad).has_value()) << bad;
  }
}

// The value is the Base64 form of user, colon and password, so with both empty the lone colon
// becomes "Og==".
TEST(ProxyCredential, BasicValue) {
  EXPECT_EQ((ProxyCredential{"user", "pass"}.basic_header_value()), "Basic dXNlcjpwYXNz");
  // An empty password still sends the user name and the colon.
  EXPECT_EQ((ProxyCredential{"user", ""}.basic_header_value()), "Basic dXNlcjo=");
  EXPECT_EQ((ProxyCredential{"", ""}.basic_header_value()), "Basic Og==");
}

TEST(Bytes, SlicesShareStorage) {
  auto b = Bytes::copy(std::string_view("hello world"));
  auto s = b.slice(6, 5);
  EXPECT_EQ(s.as_string_view(), "world");
  // Equal pointers prove that the slice is a view: offset 6 of "hello world" is the "w".
  EXPECT_EQ(s.data(), b.data() + 6);
}

}  // namespace
}  // namespace masque::core
