// The route table: the messenger service's built-in networks and domains, CIDR texts checked
// strictly (asio would wrap a long prefix), address ranges and case-insensitive suffixes.
#include "masque/core/route.hpp"

#include <algorithm>
#include <array>
#include <limits>

namespace masque::core {

namespace {

constexpr std::string_view BAD_CIDR = "bad CIDR {}: {}";
constexpr std::string_view BUILTIN_NET_PARSES = "builtin net parses";

// The messenger service's own IPv4 networks.
constexpr std::array<std::string_view, 7> BUILTIN_NETS = {
    "91.105.192.0/23", "91.108.4.0/22",    "91.108.8.0/21",    "91.108.16.0/21",
    "91.108.56.0/22",  "149.154.160.0/20", "194.221.250.0/24",
};

// The messenger service's own domains: main web site, link shortener, alternative link domains,
// desktop client site.
constexpr std::array<std::string_view, 7> BUILTIN_DOMAIN_SUFFIXES = {
    "telegram.org", "t.me", "telegram.me", "telegram.dog", "telesco.pe", "telegra.ph", "tdesktop.com",
};

// The prefix length written after the "/", saturated; asio reads it with atoi, which wraps
// values beyond the range of int (".../4294967304" would come back as /8).
unsigned long written_prefix(std::string_view text) {
  const auto slash = text.find('/');
  unsigned long value = 0;
  for (char c : text.substr(slash + 1)) {
    // The cap avoids overflow and lies above any valid prefix, so an oversized number cannot equal
    // the parsed one: "4294967304" goes 4, 42, 429, then stays at 1000, which differs from 8.
    value = std::min<unsigned long>(value * 10 + static_cast<unsigned>(c - '0'), 1000);
  }
  return value;
}

Result<RouteTable::Net> parse_net(std::string_view text) {
  SystemError ec;
  auto v4 = asio::ip::make_network_v4(text, ec);
  if (!ec && written_prefix(text) == v4.prefix_length()) return RouteTable::Net(v4);
  ec = {};
  auto v6 = asio::ip::make_network_v6(text, ec);
  if (!ec && written_prefix(text) == v6.prefix_length()) return RouteTable::Net(v6);
  // The text parsed as IPv6 but its written prefix differs from the parsed one, so `ec` is still
  // clear; without this the message would report success as the reason.
  if (!ec) ec = asio::error::invalid_argument;
  return fail(TunnelError::invalid_target(fmt::format(BAD_CIDR, text, ec.message())));
}

// Big-endian address bytes with the bits beyond `prefix` cleared (first) or set (last).
template <std::size_t N>
std::pair<std::array<unsigned char, N>, std::array<unsigned char, N>> bounds(const std::array<unsigned char, N>& addr,
                                                                             unsigned prefix) {
  auto first = addr;
  auto last = addr;
  for (std::size_t i = 0; i < N; ++i) {
    const unsigned keep = std::min(8u, prefix - std::min<unsigned>(prefix, static_cast<unsigned>(i * 8)));
    const auto mask = static_cast<unsigned char>(keep == 0 ? 0 : 0xFF << (8 - keep));
    first[i] &= mask;
    last[i] |= static_cast<unsigned char>(~mask);
  }
  return {first, last};
}

template <std::size_t N>
bool contains(const std::array<unsigned char, N>& net_addr, unsigned prefix, const std::array<unsigned char, N>& addr) {
  const auto [first, last] = bounds(net_addr, prefix);
  // Arrays compare byte by byte from the front, which on big-endian bytes is numeric order.
  return first <= addr && addr <= last;
}

}  // namespace

RouteTable RouteTable::builtin() {
  RouteTable t;
  for (auto text : BUILTIN_NETS) {
    auto net = parse_net(text);
    if (!net) fatal_bug(BUILTIN_NET_PARSES);
    t.nets_.push_back(*net);
  }
  t.domain_suffixes_.assign(BUILTIN_DOMAIN_SUFFIXES.begin(), BUILTIN_DOMAIN_SUFFIXES.end());
  return t;
}

Result<RouteTable> RouteTable::from_route(const std::vector<std::string>& nets,
                                          const std::vector<std::string>& domain_suffixes) {
  RouteTable t;
  for (const auto& text : nets) {
    auto net = parse_net(text);
    // The first bad network fails the whole route, so a partly filled table is never returned.
    if (!net) return fail(std::move(net.error()));
    t.nets_.push_back(*net);
  }
  t.domain_suffixes_ = domain_suffixes;
  return t;
}

// Only the host is lowercased, so suffixes must be stored in lower case to match. The dot check
// keeps matches on label boundaries: "web.t.me" matches "t.me", while "nott.me" does not.
bool RouteTable::matches_domain(std::string_view host) const {
  std::string lower(host);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const std::string_view h(lower);
  return std::any_of(domain_suffixes_.begin(), domain_suffixes_.end(), [h](const std::string& s) {
    return h == s || (h.size() > s.size() && h.ends_with(s) && h[h.size() - s.size() - 1] == '.');
  });
}

RouteDecision RouteTable::decide(const TargetAddr& target) const {
  const SocketAddr* sa = target.socket_addr();
  if (!sa) {
    return matches_domain(target.host_port()->host) ? RouteDecision::TunnelByDomain : RouteDecision::Direct;
  }
  // Networks of the other address family are skipped, and the first one containing the address
  // settles it.
  const auto ip = sa->address();
  for (const auto& net : nets_) {
    bool inside = false;
    if (const auto* n4 = std::get_if<asio::ip::network_v4>(&net); n4 && ip.is_v4()) {
      inside = contains(n4->address().to_bytes(), n4->prefix_length(), ip.to_v4().to_bytes());
    } else if (const auto* n6 = std::get_if<asio::ip::network_v6>(&net); n6 && ip.is_v6()) {
      inside = contains(n6->address().to_bytes(), n6->prefix_length(), ip.to_v6().to_bytes());
    }
    if (inside) return RouteDecision::TunnelByNet;
  }
  return RouteDecision::Direct;
}

}  // namespace masque::core
