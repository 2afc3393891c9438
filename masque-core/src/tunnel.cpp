// Helpers of the shared tunnel types: socket address texts ("[v6]:port"), the host and authority
// checks that keep a target from changing a request, and the Basic credential.
#include "masque/core/tunnel.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>

namespace masque::core {

namespace {

// Up to five digits; the caller leaves room for them.
char* put_decimal(char* out, unsigned value) { return std::to_chars(out, out + 5, value).ptr; }

// Dotted decimal as inet_ntop writes it. inet_ntop goes through sprintf, and every tunnelled
// connection logs two addresses before its stream opens.
char* put_v4(char* out, const asio::ip::address_v4& ip) {
  const auto b = ip.to_bytes();
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i > 0) *out++ = '.';
    out = put_decimal(out, b[i]);
  }
  return out;
}

}  // namespace

std::size_t v4_socket_text(const SocketAddr& addr, std::span<char, V4_SOCKET_TEXT_MAX> out) {
  char* end = put_v4(out.data(), addr.address().to_v4());
  *end++ = ':';
  end = put_decimal(end, addr.port());
  return static_cast<std::size_t>(end - out.data());
}

std::string ip_to_string(const asio::ip::address& ip) {
  if (ip.is_v4()) {
    char text[15];
    return std::string(text, put_v4(text, ip.to_v4()));
  }
  return ip.to_string();
}

// IPv6 addresses get brackets, so that the port's colon stands apart from those of the address;
// parse_socket_addr reads both forms back.
std::string to_string(const SocketAddr& addr) {
  if (addr.address().is_v4()) {
    std::array<char, V4_SOCKET_TEXT_MAX> text;
    return std::string(text.data(), v4_socket_text(addr, text));
  }
  return fmt::format("[{}]:{}", ip_to_string(addr.address()), addr.port());
}

// Accepts literal addresses with a port and looks up no names; anything else gives nullopt.
std::optional<SocketAddr> parse_socket_addr(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    // The size test comes before the index, so "[::1]" without a port is refused and not read past
    // its end.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    // In "[::1]:443" the bracket closes at 4, so the host is the 3 characters from 1 and the port
    // starts at 6.
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return std::nullopt;  // bare IPv6
  }
  // Five digits give at most 99999, so the sum below cannot overflow before the range check.
  if (port.empty() || port.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  boost::system::error_code ec;
  asio::ip::address ip;
  if (text.starts_with('[')) {
    ip = asio::ip::make_address_v6(std::string(host), ec);
  } else {
    ip = asio::ip::make_address_v4(std::string(host), ec);
  }
  if (ec) return std::nullopt;
  return SocketAddr(ip, static_cast<std::uint16_t>(value));
}

// A target without a socket address must hold a host and port, which is dereferenced unchecked
// here and in display.
std::uint16_t TargetAddr::port() const {
  if (auto* a = socket_addr()) return a->port();
  return host_port()->port;
}

std::string TargetAddr::display() const {
  if (auto* a = socket_addr()) return to_string(*a);
  const auto& hp = *host_port();
  // A host that is itself an IPv6 literal is stored without brackets; "::1" with port 443 shows as
  // "[::1]:443".
  boost::system::error_code ec;
  asio::ip::make_address_v6(hp.host, ec);
  if (!ec) return fmt::format("[{}]:{}", hp.host, hp.port);
  return fmt::format("{}:{}", hp.host, hp.port);
}

// Returns the text of the problem, or nullopt when the host is acceptable. Literal addresses pass
// before the character scan.
std::optional<std::string> host_problem(std::string_view host) {
  if (host.empty()) return "empty host";
  boost::system::error_code ec;
  asio::ip::make_address(std::string(host), ec);
  if (!ec) return std::nullopt;
  // As unsigned char, bytes from 0x80 up compare as large values and are refused, so a non-ASCII
  // name has to arrive in an ASCII form. A space is reported as 0x20.
  for (unsigned char c : host) {
    if (c <= 0x20 || c >= 0x7f ||
        std::string_view("/?#@[]\\\"<>{}|^`").find(static_cast<char>(c)) != std::string_view::npos) {
      return fmt::format("invalid character {:#04x} in host", c);
    }
  }
  return std::nullopt;
}

std::optional<std::string> authority_problem(std::string_view authority) {
  std::string_view host = authority;
  // Unset means no port was written, which is fine; "example.com:" sets it to an empty text, which
  // is refused below.
  std::optional<std::string_view> port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return "unclosed IPv6 literal";
    host = authority.substr(1, close - 1);
    boost::system::error_code ec;
    asio::ip::make_address_v6(std::string(host), ec);
    if (ec) return "invalid IPv6 literal";
    const auto rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return "invalid character after the IPv6 literal";
      port = rest.substr(1);
    }
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (port &&
      (port->empty() || port->size() > 5 || !std::ranges::all_of(*port, [](char c) { return c >= '0' && c <= '9'; }))) {
    return "invalid port";
  }
  // A bracketed host has already parsed as IPv6 and passes at once; this check matters for the
  // other forms.
  return host_problem(host);
}

std::string ProxyCredential::basic_header_value() const {
  const std::string plain = user + ":" + password;
  // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a null,
  // hence the extra one. "a:b" needs 5 bytes and gives "YTpi".
  std::string out(4 * ((plain.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  // The returned length leaves out the null, so this drops it from the header value.
  out.resize(static_cast<std::size_t>(n));
  return "Basic " + out;
}

}  // namespace masque::core
