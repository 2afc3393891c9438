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
    if (err == EAGAIN || err == EWOULDBLOCK) return {0, err};
    // Kernels or devices without GSO answer EIO/EINVAL/ENOPROTOOPT: fall back for good.
    if (err != EIO && err != EINVAL && err != ENOPROTOOPT && err != EOPNOTSUPP) return {0, err};
    gso_ = false;
  }
  Outcome out;
  while (out.sent < len) {
    const std::size_t n = std::min(segment, len - out.sent);
    const int err = send_one(fd, to, tolen, data + out.sent, n, 0);
    if (err != 0) {
      out.err = err;
      return out;
    }
    out.sent += n;
  }
  return out;
}

}  // namespace masque::core::quic
