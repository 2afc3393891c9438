// The UDP header codec: fragments are refused, an IPv6 source is written in full, and a reply names
// its source as IPv4, IPv6 or an ASCII name of up to 255 bytes.
#include "masque/engine/udp_header.hpp"

#include "masque/core/text.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "masque/core/asio.hpp"
#include "masque/engine/socks5.hpp"

namespace masque::engine {

namespace {

constexpr std::uint8_t ATYP_IPV4 = 1;
constexpr std::uint8_t ATYP_NAME = 3;
constexpr std::uint8_t ATYP_IPV6 = 4;

// Zeros are kept, so an address has one spelling: eight groups of four digits and seven colons, 39
// characters.
std::string ipv6_full_text(std::span<const std::uint8_t, 16> b) {
  std::string out;
  out.reserve(39);
  for (std::size_t i = 0; i < 16; i += 2) {
    if (i) out.push_back(':');
    fmt::format_to(std::back_inserter(out), "{:02x}{:02x}", b[i], b[i + 1]);
  }
  return out;
}

std::optional<asio::ip::address_v4> read_ipv4(std::string_view host) {
  boost::system::error_code ec;
  if (host.size() > 15) return std::nullopt;
  auto a = asio::ip::make_address_v4(host, ec);
  if (ec) return std::nullopt;
  return a;
}

std::optional<asio::ip::address_v6> read_ipv6(std::string_view host) {
  // A scope suffix ("fe80::1%2") is not part of an address the header can carry.
  if (host.find('%') != std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  auto a = asio::ip::make_address_v6(host, ec);
  if (ec) return std::nullopt;
  return a;
}

}  // namespace

std::optional<UdpRequest> parse_udp_request(std::span<const std::uint8_t> d) {
  // Byte 2 is the fragment number; fragments are refused, not reassembled. Four bytes must be
  // there before the address type is read.
  if (d.size() < 4 || d[0] != 0 || d[2] != 0) return std::nullopt;
  UdpRequest req;
  std::size_t addr_end = 0;
  switch (d[3]) {
    case ATYP_IPV4:
      if (d.size() < 10) return std::nullopt;
      req.host = fmt::format("{}.{}.{}.{}", d[4], d[5], d[6], d[7]);
      addr_end = 8;
      break;
    case ATYP_NAME: {
      if (d.size() < 5) return std::nullopt;
      const std::size_t len = d[4];
      // Four fixed bytes, the length byte and two port bytes surround the name: an 11-byte name
      // needs at least 18 bytes.
      if (d.size() < len + 7) return std::nullopt;
      req.host = core::utf8_lossy(d.subspan(5, len));
      addr_end = 5 + len;
      break;
    }
    case ATYP_IPV6:
      if (d.size() < 22) return std::nullopt;
      req.host = ipv6_full_text(d.subspan<4, 16>());
      addr_end = 20;
      break;
    default:
      return std::nullopt;
  }
  // The port is big-endian: 0x01 0xBB gives 443.
  req.port = static_cast<std::uint16_t>(d[addr_end] << 8 | d[addr_end + 1]);
  req.payload = d.subspan(addr_end + 2);
  return req;
}

std::optional<std::size_t> build_udp_reply(std::string_view host, std::uint16_t port,
                                           std::span<const std::uint8_t> payload, std::span<std::uint8_t> out) {
  std::uint8_t header[MAX_UDP_HEADER] = {0, 0, 0};
  std::size_t len = 3;
  auto put = [&](const auto& bytes) {
    for (auto c : bytes) header[len++] = static_cast<std::uint8_t>(c);
  };
  if (auto v4 = read_ipv4(host)) {
    header[len++] = ATYP_IPV4;
    put(v4->to_bytes());
  } else if (auto v6 = read_ipv6(host)) {
    header[len++] = ATYP_IPV6;
    put(v6->to_bytes());
  } else if (host.size() <= 255 &&
             std::all_of(host.begin(), host.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    header[len++] = ATYP_NAME;
    header[len++] = static_cast<std::uint8_t>(host.size());
    put(host);
  } else {
    return std::nullopt;
  }
  header[len++] = static_cast<std::uint8_t>(port >> 8);
  header[len++] = static_cast<std::uint8_t>(port);
  // The whole size is checked before the first write, so a buffer that is too small stays
  // untouched.
  if (out.size() < len + payload.size()) return std::nullopt;
  std::memcpy(out.data(), header, len);
  if (!payload.empty()) std::memcpy(out.data() + len, payload.data(), payload.size());
  return len + payload.size();
}

}  // namespace masque::engine
