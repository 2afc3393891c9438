/*
 * Sends a run of equal-size packets with one sendmsg call when the kernel accepts segmentation,
 * and otherwise packet by packet. The sender starts out with segmentation on and clears that flag
 * for good on the first refusal, so later batches go straight to the loop. Receiving mirrors this:
 * once coalesced reads are enabled on the socket, a read reports the datagram size along with the
 * total length.
 */
#include "quic/udp_batch.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace masque::core::quic {

int UdpBatchSender::send_one(int fd, const sockaddr* to, socklen_t tolen,
                             const std::uint8_t* data, std::size_t len, std::size_t segment) {
  iovec iov{const_cast<std::uint8_t*>(data), len};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr*>(to);
  msg.msg_namelen = tolen;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(std::uint16_t))]{};
  // Without the control message the data leaves as one datagram, which is what the per-packet loop
  // gets by passing 0. With it, 3000 bytes at segment 1200 leave as 1200, 1200 and 600.
  if (segment != 0 && segment < len) {
    msg.msg_control = ctrl;
    msg.msg_controllen = sizeof ctrl;
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    const auto seg = static_cast<std::uint16_t>(segment);
    std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
  }
  for (;;) {
    if (::sendmsg(fd, &msg, 0) >= 0) return 0;
    if (errno != EINTR) return errno;
  }
}

UdpBatchSender::Outcome UdpBatchSender::send(int fd, const sockaddr* to, socklen_t tolen,
                                             const std::uint8_t* data, std::size_t len,
                                             std::size_t segment) {
  if (gso_ && len > segment) {
    const int err = send_one(fd, to, tolen, data, len, segment);
    if (err == 0) return {len, 0};
    // A full socket says nothing about segmentation support, so the flag stays set and the caller
    // can offer the whole batch again.
    if (err == EAGAIN || err == EWOULDBLOCK) return {0, err};
    // Kernels or devices without GSO answer EIO/EINVAL/ENOPROTOOPT: fall back for good.
    if (err != EIO && err != EINVAL && err != ENOPROTOOPT && err != EOPNOTSUPP) return {0, err};
    gso_ = false;
  }
  // Also reached after a refused segmented send; none of that batch went out, so it starts from
  // byte 0. `segment` must be nonzero for the loop to advance.
  Outcome out;
  while (out.sent < len) {
    const std::size_t n = std::min(segment, len - out.sent);
    const int err = send_one(fd, to, tolen, data + out.sent, n, 0);
    if (err != 0) {
      // `sent` keeps the packets already written: if the third of 1200, 1200 and 600 fails, the
      // caller gets 2400 and the error, and resumes there.
      out.err = err;
      return out;
    }
    out.sent += n;
  }
  return out;
}

void enable_gro(int fd) {
  const int on = 1;
  (void)::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on);
}

UdpReceived receive_batch(int fd, std::uint8_t* buf, std::size_t cap, sockaddr* from, socklen_t* fromlen) {
  iovec iov{buf, cap};
  msghdr msg{};
  msg.msg_name = from;
  msg.msg_namelen = *fromlen;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(int))]{};
  msg.msg_control = ctrl;
  msg.msg_controllen = sizeof ctrl;
  ssize_t n;
  do {
    n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return {0, 0, errno};
  *fromlen = msg.msg_namelen;
  // The segment starts as the full length, so a read without a GRO control message counts as one
  // datagram.
  UdpReceived r{static_cast<std::size_t>(n), static_cast<std::size_t>(n), 0};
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
