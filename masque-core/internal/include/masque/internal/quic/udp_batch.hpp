#pragma once
// Sending and receiving batches of QUIC packets over a non-blocking UDP socket. Where the system
// has it (Linux), a run of equal-size packets leaves in one call with UDP_SEGMENT (GSO) and a
// read may return a coalesced run (GRO); elsewhere, or where the kernel refuses GSO, each packet
// is one call. One .cpp per OS (platform/posix, platform/win32).

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "masque/core/asio.hpp"

namespace masque::core::quic {

// Packets per GSO send; the kernel's own limit is 64 segments and 64 KiB.
inline constexpr std::size_t MAX_GSO_SEGMENTS = 64;
// The largest UDP payload we write (PMTUD probes stop at 1452).
inline constexpr std::size_t MAX_UDP_PAYLOAD = 1452;

using UdpHandle = asio::ip::udp::socket::native_handle_type;

class UdpBatchSender {
 public:
  struct Outcome {
    std::size_t sent = 0;  // bytes of the batch written (a prefix, in whole packets)
    SystemError ec;        // would_block(ec) when the socket is full
  };
  // Sends `len` bytes made of packets of `segment` bytes each (the last may be shorter).
  Outcome send(UdpHandle s, const asio::ip::udp::endpoint& to, const std::uint8_t* data, std::size_t len,
               std::size_t segment);

 private:
  // Tests force the one-packet-per-call path.
  friend struct UdpBatchTestAccess;
  bool gso_ = true;
};

// Sets up a QUIC endpoint's socket: asks for coalesced reads where the system has them (best
// effort; without, every read is one datagram), and keeps ICMP errors from failing reads.
void prepare_udp_socket(UdpHandle s);

// One read: `len` bytes made of datagrams of `segment` bytes each (the last may be shorter),
// or ec (would_block(ec) when empty).
struct UdpReceived {
  std::size_t len = 0;
  std::size_t segment = 0;
  SystemError ec;
};
UdpReceived receive_batch(UdpHandle s, std::uint8_t* buf, std::size_t cap, asio::ip::udp::endpoint& from);

// Calls f(span) for each datagram of a read.
template <class F>
void for_each_datagram(const std::uint8_t* buf, const UdpReceived& r, F&& f) {
  for (std::size_t off = 0; off < r.len; off += r.segment) {
    if (!f(buf + off, std::min(r.segment, r.len - off))) return;
  }
}

}  // namespace masque::core::quic
