// UDP ASSOCIATE end to end: a SOCKS5 UDP client -> masque-proxy -> connect-udp flow over HTTP/2
// -> masque-node -> a UDP echo server.
#include <atomic>

#include <gtest/gtest.h>

#include "e2e_fixture.hpp"
#include "masque/testing/bytes.hpp"

namespace masque::e2e {
namespace {

using asio::ip::udp;
using ::masque::testing::Buf;
using ::masque::testing::bytes;
using ::masque::testing::operator+;

// Answers every datagram with its own payload, on a thread of its own.
class UdpEcho {
 public:
  UdpEcho() : sock_(io_, udp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    thread_ = std::thread([this] {
      Buf buf(65536);
      boost::system::error_code ec;
      for (;;) {
        udp::endpoint from;
        const auto n = sock_.receive_from(asio::buffer(buf), from, 0, ec);
        if (ec || stop_) return;
        sock_.send_to(asio::buffer(buf.data(), n), from, 0, ec);
      }
    });
  }
  ~UdpEcho() {
    // A datagram to itself wakes the blocked receive.
    stop_ = true;
    boost::system::error_code ec;
    udp::socket waker(io_, udp::v4());
    waker.send_to(asio::buffer("x", 1), sock_.local_endpoint(), 0, ec);
    thread_.join();
  }
  std::string addr() const { return fmt::format("127.0.0.1:{}", sock_.local_endpoint().port()); }

 private:
  asio::io_context io_;
  udp::socket sock_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Blocking SOCKS5 UDP client: the control connection and one datagram socket.
class SocksUdpClient {
 public:
  explicit SocksUdpClient(std::uint16_t proxy_port)
      : control_(io_), sock_(io_, udp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    control_.connect({asio::ip::address_v4::loopback(), proxy_port});
    asio::write(control_, asio::buffer(bytes({5, 1, 0})));
    Buf method(2);
    asio::read(control_, asio::buffer(method));
    EXPECT_EQ(method, bytes({5, 0}));
    asio::write(control_, asio::buffer(bytes({5, 3, 0, 1, 0, 0, 0, 0, 0, 0})));
    asio::read(control_, asio::buffer(reply_));
    relay_ = {asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(reply_[8] << 8 | reply_[9])};
    const timeval tv{5, 0};
    ::setsockopt(sock_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  const std::array<std::uint8_t, 10>& reply() const { return reply_; }
  const udp::endpoint& relay() const { return relay_; }
  void send(const Buf& datagram) { sock_.send_to(asio::buffer(datagram), relay_); }
  // The next datagram from the relay, or nothing within 5 s.
  std::optional<Buf> recv() {
    Buf buf(70000);
    boost::system::error_code ec;
    const auto n = sock_.receive(asio::buffer(buf), 0, ec);
    if (ec) return std::nullopt;
    buf.resize(n);
    return buf;
  }

 private:
  asio::io_context io_;
  tcp::socket control_;
  udp::socket sock_;
  std::array<std::uint8_t, 10> reply_{};
  udp::endpoint relay_;
};

const Buf V6_DOC = bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});

TEST(UdpRelay, DatagramsTravelThroughTheTunnelAndStrangersAreDropped) {
  UdpEcho echo;
  System sys({.padding = 1300,
              .node_args = {"--map", "192.0.2.1:53=" + echo.addr(), "--map",
                            "[2001:0db8:0000:0000:0000:0000:0000:0001]:53=" + echo.addr(), "--map",
                            "echo.messenger.test:53=" + echo.addr()},
              .proxy_args = {"--use-h2"}});
  SocksUdpClient client(sys.socks_port());
  ASSERT_EQ(Buf(client.reply().begin(), client.reply().begin() + 8), bytes({5, 0, 0, 1, 127, 0, 0, 1}))
      << sys.proxy_log();

  const Buf to_v4 = bytes({0, 0, 0, 1, 192, 0, 2, 1, 0, 53});
  const Buf to_v6 = bytes({0, 0, 0, 4}) + V6_DOC + bytes({0, 53});
  const Buf to_name = bytes({0, 0, 0, 3, 19}) + "echo.messenger.test" + bytes({0, 53});
  for (const auto& to : {to_v4, to_v6, to_name}) {
    client.send(to + "ping");
    const auto answer = client.recv();
    ASSERT_TRUE(answer) << sys.proxy_log();
    EXPECT_EQ(*answer, to + "ping");  // the header names the destination as the request did
  }

  // A fragment and a datagram from another host are dropped: the next answer is for the
  // well-formed datagram sent after them.
  auto frag = to_v4;
  frag[2] = 1;
  client.send(frag + "fragment");
  asio::io_context io;
  udp::socket stranger(io, udp::endpoint(asio::ip::make_address("127.0.0.3"), 0));
  stranger.send_to(asio::buffer(to_v4 + "stranger"), client.relay());
  client.send(to_v4 + "after");
  const auto answer = client.recv();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, to_v4 + "after");
  EXPECT_EQ(stranger.available(), 0u);
  EXPECT_EQ(sys.proxy_log().find("stranger"), std::string::npos);
}

}  // namespace
}  // namespace masque::e2e
