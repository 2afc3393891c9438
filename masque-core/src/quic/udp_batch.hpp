#pragma once
// Sending batches of QUIC packets over a UDP socket: one sendmsg with UDP_SEGMENT (GSO) for a
// run of equal-size packets, or one sendmsg per packet where the kernel refuses GSO.

#include <sys/socket.h>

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

}  // namespace masque::core::quic
