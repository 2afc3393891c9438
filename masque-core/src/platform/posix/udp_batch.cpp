// Linux: runs of packets in one sendmsg with UDP_SEGMENT, coalesced reads with UDP_GRO.
#include "masque/internal/quic/udp_batch.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace masque::core::quic {

namespace {

SystemError last_error() { return {errno, boost::system::system_category()}; }

// One sendmsg; with `segment` set, the kernel cuts the buffer into packets of that size.
SystemError send_one(int fd, const asio::ip::udp::endpoint& to, const std::uint8_t* data, std::size_t len,
                     std::size_t segment) {
  iovec iov{const_cast<std::uint8_t*>(data), len};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr*>(to.data());
  msg.msg_namelen = static_cast<socklen_t>(to.size());
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  // Aligned like cmsghdr because CMSG_FIRSTHDR hands out a pointer into this array; plain chars
  // would promise no such alignment.
  alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(std::uint16_t))]{};
  // Data that fits in one packet goes out without the option. With len 3000 and segment 1200 the
  // kernel sends packets of 1200, 1200 and 600 bytes.
  if (segment != 0 && segment < len) {
    msg.msg_control = ctrl;
    msg.msg_controllen = sizeof ctrl;
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    // The kernel reads a 16-bit size here, so `segment` must not exceed 65535.
    const auto seg = static_cast<std::uint16_t>(segment);
    std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
  }
  for (;;) {
    if (::sendmsg(fd, &msg, 0) >= 0) return {};
    if (errno != EINTR) return last_error();
  }
}

}  // namespace

UdpBatchSender::Outcome UdpBatchSender::send(UdpHandle fd, const asio::ip::udp::endpoint& to, const std::uint8_t* data,
                                             std::size_t len, std::size_t segment) {
  if (gso_ && len > segment) {
    const auto ec = send_one(fd, to, data, len, segment);
    if (!ec) return {len, {}};
    // A full socket says nothing about GSO, so `gso_` stays set and the caller can offer the whole
    // run again.
    if (would_block(ec)) return {0, ec};
    // Kernels or devices without GSO answer EIO/EINVAL/ENOPROTOOPT: fall back for good.
    const int err = ec.value();
    if (err != EIO && err != EINVAL && err != ENOPROTOOPT && err != EOPNOTSUPP) return {0, ec};
    // The failed call sent nothing, so the loop below starts again from the first byte, and later
    // calls skip the attempt.
    gso_ = false;
  }
  Outcome out;
  while (out.sent < len) {
    // `segment` must not be 0 here: n would be 0 and the loop would never advance. The last packet
    // may be shorter.
    const std::size_t n = std::min(segment, len - out.sent);
    out.ec = send_one(fd, to, data + out.sent, n, 0);
    // `sent` covers the packets before the failure: if the second of 1200, 1200 and 600 fails, it
    // is 1200, and the caller can resume there.
    if (out.ec) return out;
    out.sent += n;
  }
  return out;
}

// The result is ignored because reads work without GRO: each then brings one datagram.
void prepare_udp_socket(UdpHandle fd) {
  const int on = 1;
  (void)::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on);
}

UdpReceived receive_batch(UdpHandle fd, std::uint8_t* buf, std::size_t cap, asio::ip::udp::endpoint& from) {
  iovec iov{buf, cap};
  msghdr msg{};
  msg.msg_name = from.data();
  msg.msg_namelen = static_cast<socklen_t>(from.capacity());
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  // Sized for an int, which is how the kernel reports the GRO size; the sending side passes 16
  // bits.
  alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(int))]{};
  msg.msg_control = ctrl;
  msg.msg_controllen = sizeof ctrl;
  ssize_t n;
  do {
    // MSG_DONTWAIT makes an empty socket return an error at once, even if the descriptor is in
    // blocking mode.
    n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return {0, 0, last_error()};
  from.resize(msg.msg_namelen);
  // Without a GRO message the read is one datagram, so the segment is its full length. A coalesced
  // 3000 bytes with segment 1200 holds datagrams of 1200, 1200 and 600.
  UdpReceived r{static_cast<std::size_t>(n), static_cast<std::size_t>(n), {}};
  for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm != nullptr; cm = CMSG_NXTHDR(&msg, cm)) {
    if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
      int seg = 0;
      std::memcpy(&seg, CMSG_DATA(cm), sizeof seg);
      if (seg > 0) r.segment = static_cast<std::size_t>(seg);
    }
  }
  // An empty datagram still counts as one.
  if (r.segment == 0) r.segment = 1;
  return r;
}

}  // namespace masque::core::quic
