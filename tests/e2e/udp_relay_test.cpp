// UDP ASSOCIATE end to end: a SOCKS5 UDP client -> masque-proxy -> connect-udp flow (HTTP/3
// datagrams, or HTTP/2 capsules) -> masque-node -> a UDP echo server.
#include <gtest/gtest.h>

#include "e2e_fixture.hpp"
#include "masque/testing/bytes.hpp"
#include "masque/testing/socks_udp.hpp"
#include "masque/testing/udp_echo.hpp"

namespace masque::e2e {
namespace {

using asio::ip::udp;
using ::masque::testing::Buf;
using ::masque::testing::bytes;
using ::masque::testing::SocksUdpClient;
using ::masque::testing::operator+;

const Buf V6_DOC = bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});

// The echo server on a runtime of its own.
struct Echo {
  masque::testing::IoRuntime rt{1};
  masque::testing::UdpEcho udp{rt.executor()};
  std::string addr() const { return udp.addr(); }
};

TEST(UdpRelay, DatagramsTravelThroughTheTunnelAndStrangersAreDropped) {
  Echo echo;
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

struct RoadCase {
  const char* name;
  std::vector<std::string> node_args;
  const char* udp_transport;  // what carries connect-udp at the node
};

class UdpRoad : public ::testing::TestWithParam<RoadCase> {};

// The default mode against a node that serves both transports: datagrams of every size up to
// 1100 bytes come back intact, on HTTP/3 datagrams or (without them) over a side HTTP/2
// connection; a TCP download afterwards still travels on the one HTTP/3 session, which nothing
// reset or dropped.
TEST_P(UdpRoad, DatagramsComeBackAndTcpStaysOnHttp3) {
  Echo echo;
  auto node_args = GetParam().node_args;
  node_args.insert(node_args.end(), {"--map", "192.0.2.1:53=" + echo.addr()});
  System sys({.padding = 1300, .node_args = node_args, .proxy_args = {}});
  SocksUdpClient client(sys.socks_port());
  const Buf to = bytes({0, 0, 0, 1, 192, 0, 2, 1, 0, 53});
  constexpr int COUNT = 60;
  for (int i = 0; i < COUNT; ++i) {
    const std::size_t size = 1 + static_cast<std::size_t>(i) * 1099 / (COUNT - 1);
    const auto payload = pattern_bytes(size + 7).substr(7);
    client.send(to + payload);
    const auto answer = client.recv();
    ASSERT_TRUE(answer) << "datagram " << i << " of " << size << " bytes\n" << sys.proxy_log();
    EXPECT_TRUE(*answer == to + payload) << "datagram " << i << " of " << size << " bytes";
  }

  Servers servers;
  const auto body = pattern_bytes(1024 * 1024);
  const auto port = servers.listen(TUNNEL_IP, http_body(body));
  const auto r = run_curl({"--socks5", sys.socks(), fmt::format("http://{}:{}/", TUNNEL_IP, port)});
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text << sys.proxy_log();
  EXPECT_TRUE(r.body == body);

  std::vector<std::string> udp, tcp;
  for (const auto& c : sys.node_records("connect")) {
    (c.dump().find("connect-udp") != std::string::npos ? udp : tcp).push_back(c["transport"]);
  }
  EXPECT_EQ(udp, std::vector<std::string>{GetParam().udp_transport});
  EXPECT_EQ(tcp, std::vector<std::string>{"h3"});
  const auto log = sys.proxy_log();
  const auto count = [&](std::string_view text) {
    std::size_t n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("node e2e-1: transport h3 (QUIC)"), 1u) << log;
  for (const auto* text : {"session dropped", "resetting session", "falling back", "transport h2"}) {
    EXPECT_EQ(count(text), 0u) << text;
  }
  EXPECT_EQ(count("UDP over a side h2 connection"), GetParam().udp_transport == std::string("h2") ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Roads, UdpRoad,
                         ::testing::Values(RoadCase{"http3_datagrams", {}, "h3"},
                                           RoadCase{"side_http2", {"--h3-no-datagrams"}, "h2"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace masque::e2e
