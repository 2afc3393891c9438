#pragma once
// A UDP socket that QUIC connections send through: one per client connection, one shared by
// every connection of a server. Batches go out with GSO where the kernel has it; when the
// socket is full the senders wait for writability, so exactly one batch per connection is in
// flight. Used from one strand (client) or one thread (server) only.

#include <functional>
#include <vector>

#include "masque/core/asio.hpp"
#include "masque/internal/quic/udp_batch.hpp"

namespace masque::core::quic {

class UdpEndpoint : public std::enable_shared_from_this<UdpEndpoint> {
 public:
  explicit UdpEndpoint(asio::ip::udp::socket socket);

  asio::ip::udp::socket& socket() { return socket_; }
  const asio::ip::udp::endpoint& local() const { return local_; }

  UdpBatchSender::Outcome send(const asio::ip::udp::endpoint& to, const std::uint8_t* data, std::size_t len,
                               std::size_t segment);
  // Calls `f` once the socket can take more (or has failed).
  void when_writable(std::function<void()> f);
  void close();

 private:
  asio::ip::udp::socket socket_;
  asio::ip::udp::endpoint local_;
  UdpBatchSender sender_;
  std::vector<std::function<void()>> writable_waiters_;
  bool wait_armed_ = false;
};

}  // namespace masque::core::quic
