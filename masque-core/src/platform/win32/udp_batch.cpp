// Windows: one datagram per call. (Windows' own segmentation offload would be an extra; Wine
// does not have it.)
#include "masque/internal/quic/udp_batch.hpp"

#include <winsock2.h>
#include <mswsock.h>

namespace masque::core::quic {

namespace {

SystemError last_error() { return {::WSAGetLastError(), boost::system::system_category()}; }

}  // namespace

UdpBatchSender::Outcome UdpBatchSender::send(UdpHandle s, const asio::ip::udp::endpoint& to, const std::uint8_t* data,
                                             std::size_t len, std::size_t segment) {
  Outcome out;
  while (out.sent < len) {
    const std::size_t n = std::min(segment, len - out.sent);
    const int r = ::sendto(s, reinterpret_cast<const char*>(data + out.sent), static_cast<int>(n), 0, to.data(),
                           static_cast<int>(to.size()));
    if (r == SOCKET_ERROR) {
      out.ec = last_error();
      return out;
    }
    out.sent += n;
  }
  return out;
}

void prepare_udp_socket(UdpHandle s) {
  // An ICMP "port unreachable" would otherwise fail the next read with WSAECONNRESET; loss
  // recovery and the idle timer judge an unreachable node.
  BOOL off = FALSE;
  DWORD returned = 0;
  (void)::WSAIoctl(s, SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &returned, nullptr, nullptr);
}

UdpReceived receive_batch(UdpHandle s, std::uint8_t* buf, std::size_t cap, asio::ip::udp::endpoint& from) {
  int fromlen = static_cast<int>(from.capacity());
  const int n = ::recvfrom(s, reinterpret_cast<char*>(buf), static_cast<int>(cap), 0, from.data(), &fromlen);
  if (n == SOCKET_ERROR) return {0, 0, last_error()};
  from.resize(static_cast<std::size_t>(fromlen));
  // An empty datagram still counts as one.
  return {static_cast<std::size_t>(n), n > 0 ? static_cast<std::size_t>(n) : 1, {}};
}

}  // namespace masque::core::quic
