#pragma once
// The SOCKS5 UDP header (RFC 1928 section 7) as the relay reads it from the client and writes it
// back. Pure functions over bytes; no I/O.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace masque::engine {

// A client datagram: its destination and the payload (a view into the datagram).
struct UdpRequest {
  // Dotted IPv4, the name (invalid UTF-8 replaced by U+FFFD), or IPv6 as eight full groups.
  std::string host;
  std::uint16_t port = 0;
  std::span<const std::uint8_t> payload;
};

// Nothing for a datagram the relay drops: too short, RSV or FRAG not zero, unknown ATYP.
std::optional<UdpRequest> parse_udp_request(std::span<const std::uint8_t> datagram);

// Largest header: RSV, FRAG, ATYP, a length byte, 255 name bytes and the port.
inline constexpr std::size_t MAX_UDP_HEADER = 3 + 1 + 1 + 255 + 2;

// Writes the header for `host` and `port`, then `payload`, into `out` and returns the length.
// Nothing when no header fits the host text (not an address, not ASCII, too long) or `out` is
// too small.
std::optional<std::size_t> build_udp_reply(std::string_view host, std::uint16_t port,
                                           std::span<const std::uint8_t> payload, std::span<std::uint8_t> out);

}  // namespace masque::engine
