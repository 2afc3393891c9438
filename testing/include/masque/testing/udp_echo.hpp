#pragma once
// A UDP echo server on loopback for the connect-udp tests: answers every datagram with its own
// payload while it lives.

#include <memory>

#include "masque/core/asio.hpp"
#include "masque/core/async.hpp"

namespace masque::testing {

class UdpEcho {
 public:
  // The loop and the close run on one strand: closed from another thread, the socket could
  // vanish while the loop starts its next receive.
  explicit UdpEcho(const asio::any_io_executor& ex)
      : sock_(std::make_shared<asio::ip::udp::socket>(asio::make_strand(ex),
                                                      asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0))) {
    asio::co_spawn(sock_->get_executor(), serve(sock_), asio::detached);
  }
  ~UdpEcho() {
    asio::post(sock_->get_executor(), [s = sock_] { s->close(); });
  }
  UdpEcho(const UdpEcho&) = delete;
  UdpEcho& operator=(const UdpEcho&) = delete;
  std::uint16_t port() const { return sock_->local_endpoint().port(); }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port()); }

 private:
  static asio::awaitable<void> serve(std::shared_ptr<asio::ip::udp::socket> sock) {
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      asio::ip::udp::endpoint from;
      auto [ec, n] = co_await sock->async_receive_from(asio::buffer(buf), from, core::use_nothrow);
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
      if (!ec) co_await sock->async_send_to(asio::buffer(buf.data(), n), from, core::use_nothrow);
    }
  }
  std::shared_ptr<asio::ip::udp::socket> sock_;
};

}  // namespace masque::testing
