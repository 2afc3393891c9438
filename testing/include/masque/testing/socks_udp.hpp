#pragma once
// A blocking SOCKS5 UDP client (POSIX): the UDP ASSOCIATE control connection and one datagram
// socket on loopback.

#include <poll.h>

#include <array>
#include <chrono>
#include <optional>

#include <gtest/gtest.h>

#include "masque/core/asio.hpp"
#include "masque/testing/bytes.hpp"

namespace masque::testing {

class SocksUdpClient {
 public:
  explicit SocksUdpClient(std::uint16_t proxy_port)
      : control_(io_), sock_(io_, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    control_.connect({asio::ip::address_v4::loopback(), proxy_port});
    asio::write(control_, asio::buffer(bytes({5, 1, 0})));
    Buf method(2);
    asio::read(control_, asio::buffer(method));
    EXPECT_EQ(method, bytes({5, 0}));
    asio::write(control_, asio::buffer(bytes({5, 3, 0, 1, 0, 0, 0, 0, 0, 0})));
    asio::read(control_, asio::buffer(reply_));
    relay_ = {asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(reply_[8] << 8 | reply_[9])};
  }
  const std::array<std::uint8_t, 10>& reply() const { return reply_; }
  const asio::ip::udp::endpoint& relay() const { return relay_; }
  void send(const Buf& datagram) { sock_.send_to(asio::buffer(datagram), relay_); }
  // The next datagram from the relay, or nothing within `limit`. (Asio's blocking receive waits
  // on its own, past a receive timeout of the socket.)
  std::optional<Buf> recv(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    pollfd p{sock_.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    Buf buf(70000);
    boost::system::error_code ec;
    const auto n = sock_.receive(asio::buffer(buf), 0, ec);
    if (ec) return std::nullopt;
    buf.resize(n);
    return buf;
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::socket control_;
  asio::ip::udp::socket sock_;
  std::array<std::uint8_t, 10> reply_{};
  asio::ip::udp::endpoint relay_;
};

}  // namespace masque::testing
