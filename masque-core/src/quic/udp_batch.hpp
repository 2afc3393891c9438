#pragma once
// Sending batches of QUIC packets over a UDP socket: one sendmsg with UDP_SEGMENT (GSO) for a
// run of equal-size packets, or one sendmsg per packet where the kernel refuses GSO.

#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace masque::core::quic {

// Packets per GSO send; the kernel's own limit is 64 segments and 64 KiB.
inline constexpr std::size_t MAX_GSO_SEGMENTS = 64;
// The largest UDP payload we write (PMTUD probes stop at 1452).
inline constexpr std::size_t MAX_UDP_PAYLOAD = 1452;

class UdpBatchSender {
 public:
  struct Outcome {
    std::size_t sent = 0;  // bytes of the batch written (a prefix, in whole packets)
    int err = 0;           // 0, EAGAIN/EWOULDBLOCK when the socket is full, or another errno
  };
  // Sends `len` bytes made of packets of `segment` bytes each (the last may be shorter) to
  // `to` over the non-blocking socket `fd`.
  Outcome send(int fd, const sockaddr* to, socklen_t tolen, const std::uint8_t* data,
               std::size_t len, std::size_t segment);
  bool gso_enabled() const { return gso_; }
  // Tests force the one-packet-per-call path.
  void disable_gso() { gso_ = false; }

 private:
  int send_one(int fd, const sockaddr* to, socklen_t tolen, const std::uint8_t* data,
               std::size_t len, std::size_t segment);
  bool gso_ = true;
};

// Asks the kernel to hand over runs of datagrams from one sender in one read (UDP_GRO); on
// loopback a GSO batch then arrives whole. Best effort: without it every read is one datagram.
void enable_gro(int fd);

// One read from a non-blocking UDP socket: `len` bytes made of datagrams of `segment` bytes
// each (the last may be shorter), or err (EAGAIN/EWOULDBLOCK when empty, or another errno).
struct UdpReceived {
  std::size_t len = 0;
  std::size_t segment = 0;
  int err = 0;
};
UdpReceived receive_batch(int fd, std::uint8_t* buf, std::size_t cap, sockaddr* from, socklen_t* fromlen);

// Calls f(span) for each datagram of a read.
template <class F>
void for_each_datagram(const std::uint8_t* buf, const UdpReceived& r, F&& f) {
  for (std::size_t off = 0; off < r.len; off += r.segment) {
    if (!f(buf + off, std::min(r.segment, r.len - off))) return;
  }
}

}  // namespace masque::core::quic
