// The SOCKS5 UDP relay against masque-node and a UDP echo on loopback, over HTTP/2 and HTTP/3:
// header codecs, caps and pace, idle flows, side connections, sessions that UDP failures leave up.
#include "masque/engine/udp_relay.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <charconv>
#include <filesystem>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "masque/engine/engine.hpp"
#include "masque/engine/proxy.hpp"
#include "masque/testing/bytes.hpp"
#include "masque/testing/files.hpp"
#include "masque/testing/io.hpp"
#include "masque/testing/udp_echo.hpp"
#include "peers.hpp"

namespace masque::engine {
namespace {

using namespace std::chrono_literals;
using ::masque::testing::Buf;
using ::masque::testing::bytes;
using ::masque::testing::operator+;

std::string text(std::span<const std::uint8_t> s) { return {s.begin(), s.end()}; }

const Buf V6_DOC = bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
const Buf V6_LOOPBACK = bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});

TEST(ParseUdpRequest, Table) {
  struct Case {
    const char* name;
    Buf datagram;
    std::optional<std::tuple<std::string, std::uint16_t, std::string>> want;
  };
  const std::vector<Case> cases = {
      {"ipv4", bytes({0, 0, 0, 1, 8, 8, 8, 8, 0, 53}) + "ask", {{"8.8.8.8", 53, "ask"}}},
      {"ipv4 without payload", bytes({0, 0, 0, 1, 10, 0, 0, 1, 0xff, 0xff}), {{"10.0.0.1", 65535, ""}}},
      {"second reserved byte is not examined", bytes({0, 9, 0, 1, 1, 2, 3, 4, 1, 0}) + "x", {{"1.2.3.4", 256, "x"}}},
      {"ipv6 in full form",
       bytes({0, 0, 0, 4}) + V6_DOC + bytes({0x01, 0xbb}) + "q",
       {{"2001:0db8:0000:0000:0000:0000:0000:0001", 443, "q"}}},
      {"ipv6 loopback",
       bytes({0, 0, 0, 4}) + V6_LOOPBACK + bytes({0, 7}),
       {{"0000:0000:0000:0000:0000:0000:0000:0001", 7, ""}}},
      {"name", bytes({0, 0, 0, 3, 9}) + "echo.test" + bytes({0, 53}) + "hi", {{"echo.test", 53, "hi"}}},
      {"empty name", bytes({0, 0, 0, 3, 0, 0, 1}), {{"", 1, ""}}},
      {"invalid utf-8 in a name", bytes({0, 0, 0, 3, 2, 'a', 0xff, 0, 1}), {{"a\xEF\xBF\xBD", 1, ""}}},
      {"shorter than four bytes", bytes({0, 0, 0}), std::nullopt},
      {"first reserved byte set", bytes({1, 0, 0, 1, 8, 8, 8, 8, 0, 53}), std::nullopt},
      {"fragment", bytes({0, 0, 1, 1, 8, 8, 8, 8, 0, 53}) + "x", std::nullopt},
      {"unknown address type", bytes({0, 0, 0, 2, 8, 8, 8, 8, 0, 53}), std::nullopt},
      {"ipv4 cut short", bytes({0, 0, 0, 1, 8, 8, 8, 8, 0}), std::nullopt},
      {"ipv6 cut short", bytes({0, 0, 0, 4}) + V6_DOC + bytes({0}), std::nullopt},
      {"name without its length", bytes({0, 0, 0, 3}), std::nullopt},
      {"name cut short", bytes({0, 0, 0, 3, 9}) + "echo.test" + bytes({0}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_udp_request(c.datagram);
    ASSERT_EQ(r.has_value(), c.want.has_value());
    if (!r) continue;
    EXPECT_EQ(std::make_tuple(r->host, r->port, text(r->payload)), *c.want);
  }
}

TEST(BuildUdpReply, Table) {
  const std::string long_name(255, 'a');
  struct Case {
    std::string host;
    std::optional<Buf> header;  // nothing: no reply
  };
  const std::vector<Case> cases = {
      {"8.8.8.8", bytes({0, 0, 0, 1, 8, 8, 8, 8, 0x12, 0x34})},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", bytes({0, 0, 0, 4}) + V6_DOC + bytes({0x12, 0x34})},
      {"2001:db8::1", bytes({0, 0, 0, 4}) + V6_DOC + bytes({0x12, 0x34})},
      {"echo.test", bytes({0, 0, 0, 3, 9}) + "echo.test" + bytes({0x12, 0x34})},
      // Not an address: five groups, a scope suffix.
      {"1.2.3.4.5", bytes({0, 0, 0, 3, 9}) + "1.2.3.4.5" + bytes({0x12, 0x34})},
      {"fe80::1%1", bytes({0, 0, 0, 3, 9}) + "fe80::1%1" + bytes({0x12, 0x34})},
      {"", bytes({0, 0, 0, 3, 0, 0x12, 0x34})},
      {long_name, bytes({0, 0, 0, 3, 255}) + long_name + bytes({0x12, 0x34})},
      {long_name + "a", std::nullopt},
      {"\xC3\xA9.test", std::nullopt},
      {"a\xEF\xBF\xBD", std::nullopt},
  };
  Buf out(MAX_UDP_HEADER + 16);
  const Buf payload = bytes({}) + "pong";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto n = build_udp_reply(c.host, 0x1234, payload, out);
    ASSERT_EQ(n.has_value(), c.header.has_value());
    if (!n) continue;
    EXPECT_EQ(Buf(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(*n)), *c.header + payload);
  }
  // What the request named comes back unchanged.
  for (const auto& req : {bytes({0, 0, 0, 1, 8, 8, 8, 8, 0, 53}), bytes({0, 0, 0, 4}) + V6_LOOPBACK + bytes({0, 53}),
                          bytes({0, 0, 0, 3, 9}) + "echo.test" + bytes({0, 53})}) {
    auto r = parse_udp_request(req);
    ASSERT_TRUE(r);
    auto n = build_udp_reply(r->host, r->port, {}, out);
    ASSERT_TRUE(n);
    EXPECT_EQ(Buf(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(*n)), req);
  }
  // A reply that does not fit the buffer is dropped, not cut.
  EXPECT_FALSE(build_udp_reply("8.8.8.8", 53, payload, std::span(out).first(13)));
  EXPECT_EQ(build_udp_reply("8.8.8.8", 53, payload, std::span(out).first(14)), 14u);
}

#ifdef OLVEX_MASQUE_NODE_BIN

using spdlog::level::debug;
using spdlog::level::info;
using spdlog::level::warn;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

// Waits for a condition that another thread makes true.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
  return masque::testing::wait_until(pred, limit);
}

// New flows: the whole burst at once, then one per 1/rate seconds.
TEST(UdpFlowTable, PaceAllowsABurstThenASteadyRate) {
  UdpFlowTable table;
  table.set_pace(100, 0.1);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(table.pace_opening()) << i;
  EXPECT_FALSE(table.pace_opening());

  table.set_pace(2, 2);
  EXPECT_TRUE(table.pace_opening());
  EXPECT_TRUE(table.pace_opening());
  EXPECT_FALSE(table.pace_opening());
  std::this_thread::sleep_for(600ms);
  EXPECT_TRUE(table.pace_opening());
  // Time spent waiting does not pile up beyond the burst.
  std::this_thread::sleep_for(1600ms);
  EXPECT_TRUE(table.pace_opening());
  EXPECT_TRUE(table.pace_opening());
  EXPECT_FALSE(table.pace_opening());
}

// The proxy's front door with the UDP relay behind it.
class UdpOnlyHandler : public SocksHandler {
 public:
  UdpOnlyHandler(std::shared_ptr<Engine> e, UdpAssociationLimits limits) : engine_(std::move(e)), limits_(limits) {}
  asio::awaitable<void> on_connect(tcp::socket, core::SocketAddr, core::TargetAddr) override { co_return; }
  asio::awaitable<void> on_udp_associate(tcp::socket client, core::SocketAddr peer) override {
    co_await udp_associate(engine_, std::move(client), peer, limits_);
  }

 private:
  std::shared_ptr<Engine> engine_;
  UdpAssociationLimits limits_;
};

// A SOCKS5 UDP client with blocking calls: the control connection and one datagram socket.
class UdpClient {
 public:
  UdpClient(std::uint16_t proxy_port, const char* local_ip = "127.0.0.1")
      : control_(io_), sock_(io_, udp::endpoint(asio::ip::make_address(local_ip), 0)) {
    control_.connect({asio::ip::address_v4::loopback(), proxy_port});
    asio::write(control_, asio::buffer(bytes({5, 1, 0})));
    Buf method(2);
    asio::read(control_, asio::buffer(method));
    EXPECT_EQ(method, bytes({5, 0}));
    // The address the client names is not where the relay listens.
    asio::write(control_, asio::buffer(bytes({5, 3, 0, 1, 10, 9, 8, 7, 0x12, 0x34})));
    asio::read(control_, asio::buffer(reply_));
  }
  const std::array<std::uint8_t, 10>& reply() const { return reply_; }
  udp::endpoint relay() const {
    return {asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(reply_[8] << 8 | reply_[9])};
  }
  void send(const Buf& datagram) { sock_.send_to(asio::buffer(datagram), relay()); }
  void send_from(udp::socket& other, const Buf& datagram) { other.send_to(asio::buffer(datagram), relay()); }
  // The next datagram from the relay, or nothing within `limit`.
  std::optional<Buf> recv(std::chrono::milliseconds limit = 10s) {
    Buf buf(70000);
    std::optional<std::size_t> got;
    sock_.async_receive(asio::buffer(buf), [&](boost::system::error_code ec, std::size_t n) {
      if (!ec) got = n;
    });
    io_.restart();
    io_.run_for(limit);
    if (!got) {
      sock_.cancel();
      io_.restart();
      io_.run();
      return std::nullopt;
    }
    buf.resize(*got);
    return buf;
  }
  void close_control() { control_.close(); }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  tcp::socket control_;
  udp::socket sock_;
  std::array<std::uint8_t, 10> reply_{};
};

class UdpRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    echo_ = std::make_unique<masque::testing::UdpEcho>(rt_.executor());
    start_node();
  }
  // (Re)starts the node with `extra` flags on top of the mapped destinations and the record.
  void start_node(const std::vector<std::string>& extra = {}) {
    node_.reset();
    std::filesystem::remove(record_);
    const auto to = echo_->addr();
    std::vector<std::string> args{
        "--map", "192.0.2.1:53=" + to, "--map",    "[2001:0db8:0000:0000:0000:0000:0000:0001]:53=" + to,
        "--map", "echo.test:53=" + to, "--record", record_.string()};
    // Many destinations, all answered by the echo server.
    for (int i = 0; i < MANY; ++i) {
      args.push_back("--map");
      args.push_back(fmt::format("d{}.test:53={}", i, to));
    }
    args.insert(args.end(), extra.begin(), extra.end());
    node_ = std::make_unique<testing::NodeProcess>(std::move(args));
  }
  static constexpr int MANY = 2000;
  // A datagram header for destination d<i>.test:53.
  static Buf to_many(int i) {
    const auto name = fmt::format("d{}.test", i);
    return bytes({0, 0, 0, 3, static_cast<std::uint8_t>(name.size())}) + name + bytes({0, 53});
  }
  void TearDown() override {
    server_.abort();
    echo_.reset();
  }

  void start_proxy(TransportMode mode, UdpAssociationLimits limits = {}) {
    EngineConfig c;
    c.static_node = StaticNode{"node.test", masque::testing::test_pki().ca_text(), std::nullopt,
                               *core::parse_socket_addr(node_->addr()), false};
    c.transport_mode = mode;
    auto e = rt_.run(create_engine(std::move(c)));
    if (!e) throw std::runtime_error(e.error().chain());
    engine_ = *e;
    tcp::acceptor acceptor(rt_.ctx(), {asio::ip::address_v4::loopback(), 0});
    proxy_port_ = acceptor.local_endpoint().port();
    server_ = core::Task::spawn(rt_.executor(),
                                serve_socks(std::move(acceptor), std::make_shared<UdpOnlyHandler>(engine_, limits)));
  }

  std::size_t open_flows() const { return engine_->udp_flows().open(); }
  // connect-udp streams the node has seen begin and end.
  std::pair<std::size_t, std::size_t> node_flows() const {
    std::size_t begun = 0, ended = 0;
    std::istringstream in(masque::testing::read_file(record_));
    for (std::string line; std::getline(in, line);) {
      const auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_discarded()) continue;
      if (j.value("event", "") == "connect" && line.find("connect-udp") != std::string::npos) ++begun;
      if (j.value("event", "") == "end" && j.value("protocol", "") == "connect-udp") ++ended;
    }
    return {begun, ended};
  }
  // The transport of every connect-udp (`udp`) or CONNECT the node saw, in order.
  std::vector<std::string> node_transports(bool udp) const {
    std::vector<std::string> out;
    std::istringstream in(masque::testing::read_file(record_));
    for (std::string line; std::getline(in, line);) {
      const auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_discarded() || j.value("event", "") != "connect") continue;
      if ((line.find("connect-udp") != std::string::npos) == udp) out.push_back(j.value("transport", ""));
    }
    return out;
  }
  std::shared_ptr<core::TunnelSession> session() {
    return rt_.run([](std::shared_ptr<Engine> e) -> asio::awaitable<std::shared_ptr<core::TunnelSession>> {
      auto s = co_await e->session().lock();
      co_return *s;
    }(engine_));
  }
  // Opens a TCP stream through the tunnel to a listener of its own: the session it took.
  std::shared_ptr<core::TunnelSession> open_tcp_stream() {
    tcp::acceptor target(rt_.ctx(), {asio::ip::address_v4::loopback(), 0});
    auto stream = rt_.run(open_tunnel_stream(
        engine_, core::SocketAddr(asio::ip::address_v4::loopback(), target.local_endpoint().port())));
    EXPECT_TRUE(stream) << stream.error().chain();
    return session();
  }
  // Established TCP connections of this process to the node, asked of each of its own sockets.
  // Connections of other processes are left out: another test's proxy may still dial a port
  // number the node has since taken. /proc/net/tcp is no count to trust here: read while other
  // tests open and close connections, it can list one socket more than once.
  std::size_t tcp_connections_to_node() const {
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      const auto name = entry.path().filename().string();
      int fd = -1;
      if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc{}) continue;
      int type = 0;
      socklen_t len = sizeof type;
      if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) continue;
      sockaddr_storage peer{};
      len = sizeof peer;
      if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
      std::uint16_t port = 0;
      if (peer.ss_family == AF_INET) port = ntohs(reinterpret_cast<const sockaddr_in&>(peer).sin_port);
      if (peer.ss_family == AF_INET6) port = ntohs(reinterpret_cast<const sockaddr_in6&>(peer).sin6_port);
      tcp_info info{};
      len = sizeof info;
      if (port == node_->port() && ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
          info.tcpi_state == TCP_ESTABLISHED) {
        ++n;
      }
    }
    return n;
  }
  // Sends one datagram to `to`: whether its echo came back.
  bool exchange(UdpClient& client, const Buf& to, const std::string& payload) {
    client.send(to + payload);
    const auto answer = client.recv();
    return answer && *answer == to + payload;
  }
  bool has_session() {
    return rt_.run([](std::shared_ptr<Engine> e) -> asio::awaitable<bool> {
      auto s = co_await e->session().lock();
      co_return *s != nullptr;
    }(engine_));
  }
  bool association_closed() {
    for (const auto& l : logs_->lines()) {
      if (l.message.starts_with("socks5 udp association 127.0.0.1:") && l.message.ends_with(" closed")) return true;
    }
    return false;
  }
  bool logged(spdlog::level::level_enum level, const std::string& message) {
    return eventually([&] { return logs_->contains(level, message); });
  }

  masque::testing::IoRuntime rt_;
  masque::testing::LogCapture logs_{"info,masque_engine=debug,masque_core::client=debug"};
  masque::testing::TempDir dir_;
  const std::filesystem::path record_ = dir_ / "node.jsonl";
  std::unique_ptr<masque::testing::UdpEcho> echo_;
  std::unique_ptr<testing::NodeProcess> node_;
  std::shared_ptr<Engine> engine_;
  std::uint16_t proxy_port_ = 0;
  core::Task server_;
};

const Buf TO_V4 = bytes({0, 0, 0, 1, 192, 0, 2, 1, 0, 53});
const Buf TO_V6 = bytes({0, 0, 0, 4}) + V6_DOC + bytes({0, 53});
const Buf TO_NAME = bytes({0, 0, 0, 3, 9}) + "echo.test" + bytes({0, 53});

TEST_F(UdpRelayTest, DatagramsTravelThroughConnectUdpFlowsOverHttp2) {
  start_proxy(TransportMode::H2Only);
  UdpClient client(proxy_port_);
  EXPECT_EQ(client.reply()[0], 5);
  EXPECT_EQ(client.reply()[1], 0);
  EXPECT_EQ(Buf(client.reply().begin(), client.reply().begin() + 8), bytes({5, 0, 0, 1, 127, 0, 0, 1}));
  EXPECT_NE(client.relay().port(), 0);

  // Each answer names the destination exactly as the request did.
  for (const auto& to : {TO_V4, TO_V6, TO_NAME}) {
    client.send(to + "ping");
    auto answer = client.recv();
    ASSERT_TRUE(answer) << "no answer for a request to " << to.size() << "-byte header";
    EXPECT_EQ(*answer, to + "ping");
  }
  EXPECT_EQ(open_flows(), 3u);

  // A fragment is dropped silently; so is a datagram from another host. The answer that comes
  // next is the one for the well-formed datagram sent after them.
  const auto lines_before = logs_->lines().size();
  auto frag = TO_V4;
  frag[2] = 1;
  client.send(frag + "fragment");
  udp::socket other(client.io(), udp::endpoint(asio::ip::make_address("127.0.0.2"), 0));
  client.send_from(other, TO_V4 + "stranger");
  client.send(TO_V4 + "after");
  auto answer = client.recv();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, TO_V4 + "after");
  EXPECT_EQ(other.available(), 0u);
  EXPECT_EQ(logs_->lines().size(), lines_before);

  // The session goes and the flows on it with it: the next datagram opens a new flow, and its
  // answers still reach this association.
  rt_.run(drop_session(engine_, "test"));
  client.send(TO_V4 + "new flow");
  answer = client.recv();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, TO_V4 + "new flow");
  EXPECT_TRUE(eventually([&] { return open_flows() == 1; })) << open_flows();
  EXPECT_EQ(node_flows().first, 4u);

  // Closing the control connection ends the association and closes its flows at the node.
  client.close_control();
  EXPECT_TRUE(logged(debug, "udp relay: tcp closed by client"));
  EXPECT_TRUE(eventually([&] { return association_closed(); }));
  EXPECT_TRUE(eventually([&] { return open_flows() == 0 && node_flows().second == 4; }))
      << open_flows() << " open, " << node_flows().second << " ended at the node";
  UdpClient again(proxy_port_);
  again.send(TO_V4 + "again");
  answer = again.recv();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, TO_V4 + "again");
  EXPECT_EQ(open_flows(), 1u);
}

// Two associations that send to the same destination each have a flow of their own, and each
// gets exactly the answers to its own datagrams.
TEST_F(UdpRelayTest, TwoAssociationsToOneDestinationGetOnlyTheirOwnAnswers) {
  start_proxy(TransportMode::H2Only);
  UdpClient a(proxy_port_), b(proxy_port_);
  for (int i = 0; i < 5; ++i) {
    a.send(TO_V4 + fmt::format("a{}", i));
    b.send(TO_V4 + fmt::format("b{}", i));
    const auto from_a = a.recv(), from_b = b.recv();
    ASSERT_TRUE(from_a && from_b);
    EXPECT_EQ(*from_a, TO_V4 + fmt::format("a{}", i));
    EXPECT_EQ(*from_b, TO_V4 + fmt::format("b{}", i));
  }
  EXPECT_FALSE(a.recv(100ms));
  EXPECT_FALSE(b.recv(100ms));
  EXPECT_EQ(open_flows(), 2u);
}

// Thousands of destinations: one association keeps at most its own cap of flows (the least
// recently used make room), and all associations together at most the engine's.
TEST_F(UdpRelayTest, FlowsStayWithinTheAssociationAndEngineCaps) {
  start_proxy(TransportMode::H2Only, {.idle = std::chrono::seconds(60), .flows = 50});
  engine_->udp_flows().set_cap(60);
  // The caps alone: new flows as fast as the client names them.
  engine_->udp_flows().set_pace(MANY, 1e9);
  UdpClient a(proxy_port_);
  int answered = 0;
  int over_cap = 0;
  for (int i = 0; i < MANY - 20; ++i) {
    a.send(to_many(i) + "x");
    // Old flows make room for new ones. (A node may answer a burst of streams reset like this
    // with GOAWAY, and the datagram that finds the session going away is lost; how often
    // depends on the pace, so a loaded machine loses more.)
    if (a.recv(2s)) ++answered;
    // The engine counts a flow until its reader has let go of it, which a loaded machine may
    // take a while to get to: the flows made room for are soon let go, so the count comes back
    // to the cap, plus the one just made room for.
    if (!eventually([&] { return open_flows() <= 51; }, 5s)) ++over_cap;
  }
  EXPECT_GT(answered, (MANY - 20) * 95 / 100);
  EXPECT_EQ(over_cap, 0) << open_flows() << " flows counted";
  EXPECT_TRUE(eventually([&] { return node_flows().first - node_flows().second <= 50; }))
      << node_flows().first - node_flows().second << " flows open at the node";

  // A second association gets the engine's last places, then no more.
  UdpClient b(proxy_port_);
  for (int i = MANY - 20; i < MANY; ++i) b.send(to_many(i) + "y");
  // Each open waits for the node's answer, one after another: give a loaded machine time.
  EXPECT_TRUE(eventually([&] { return logs_->count_containing("failed: too many UDP flows open (60)") > 0; }, 60s));
  EXPECT_LE(open_flows(), 60u);
}

// A client that names new destinations as fast as it can: after a burst, new flows open at the
// engine's pace and its other datagrams are dropped. The flows it churns through are reset at
// the node slower than nodes tolerate, so the session that the TCP streams share stays up.
TEST_F(UdpRelayTest, ChurningThroughDestinationsLeavesTheSharedSessionUp) {
  start_proxy(TransportMode::H2Only, {.idle = std::chrono::seconds(60), .flows = 20});
  // A TCP stream on the same session, open throughout.
  tcp::acceptor target(rt_.ctx(), {asio::ip::address_v4::loopback(), 0});
  auto stream = rt_.run(
      open_tunnel_stream(engine_, core::SocketAddr(asio::ip::address_v4::loopback(), target.local_endpoint().port())));
  ASSERT_TRUE(stream) << stream.error().chain();
  tcp::socket far = target.accept();
  auto [to_target, from_target] = std::move(*stream).split();

  UdpClient client(proxy_port_);
  const auto generation = engine_->udp_flows().generation();
  const auto start = std::chrono::steady_clock::now();
  // As fast as the relay takes them in (a burst all at once would mostly be lost in socket buffers).
  for (int i = 0; i < MANY; ++i) {
    client.send(to_many(i) + "x");
    std::this_thread::sleep_for(1ms);
  }
  int answered = 0;
  while (client.recv(1s)) ++answered;
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(answered, static_cast<int>(UDP_FLOW_OPEN_BURST));
  EXPECT_LE(answered, static_cast<int>(UDP_FLOW_OPEN_BURST + UDP_FLOW_OPENS_PER_SECOND * took.count()) + 1);
  // (A starved relay may take datagrams in slower than the pace and refuse none.)
  EXPECT_LE(logs_->count_containing("refused: new flows come faster than 20 a second"),
            static_cast<std::size_t>(took.count() / 10) + 1);
  // Neither the session nor the flows of other associations were dropped.
  EXPECT_EQ(logs_->count_containing("resetting session"), 0u);
  EXPECT_EQ(engine_->udp_flows().generation(), generation);

  // The TCP stream still carries both ways.
  const std::string ping = "ping";
  auto sent = rt_.run(to_target->send(core::Bytes::copy(std::string_view(ping))));
  ASSERT_TRUE(sent) << sent.error().display();
  std::string got(ping.size(), '\0');
  asio::read(far, asio::buffer(got));
  EXPECT_EQ(got, ping);
  asio::write(far, asio::buffer(std::string("pong")));
  auto back = rt_.run(from_target->recv());
  ASSERT_TRUE(back && *back) << (back ? "ended" : back.error().display());
  EXPECT_EQ(text((*back)->span()), "pong");

  // Once the pace allows again, a new destination is answered.
  std::this_thread::sleep_for(100ms);
  client.send(to_many(MANY - 1) + "later");
  const auto later = client.recv();
  ASSERT_TRUE(later);
  EXPECT_EQ(*later, to_many(MANY - 1) + "later");
}

// A flow that carries nothing either way for the idle limit is closed at the node; the next
// datagram to its destination opens another.
TEST_F(UdpRelayTest, IdleFlowsAreClosed) {
  start_proxy(TransportMode::H2Only, {.idle = 200ms, .flows = 256});
  UdpClient client(proxy_port_);
  // On a loaded machine an answer can take longer than the idle limit and find its flow closed;
  // the client then sends again, as UDP clients do.
  const auto exchange = [&](const std::string& payload) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      client.send(TO_V4 + payload);
      if (const auto answer = client.recv(3s); answer && *answer == TO_V4 + payload) return true;
    }
    return false;
  };
  ASSERT_TRUE(exchange("one"));
  EXPECT_TRUE(eventually([&] {
    const auto [begun, ended] = node_flows();
    return open_flows() == 0 && begun > 0 && ended == begun;
  }));
  const auto before = node_flows().first;
  ASSERT_TRUE(exchange("two"));
  EXPECT_GT(node_flows().first, before);
}

TEST_F(UdpRelayTest, LogLinesNameTheAssociation) {
  start_proxy(TransportMode::H2Only);
  UdpClient client(proxy_port_);
  const auto port = client.relay().port();
  ASSERT_TRUE(
      eventually([&] { return logs_->count_containing(fmt::format("-> UDP ASSOCIATE (relay :{})", port)) == 1; }));
  std::string peer;
  for (const auto& l : logs_->lines()) {
    if (l.message.ends_with(fmt::format(" -> UDP ASSOCIATE (relay :{})", port))) {
      EXPECT_EQ(l.target, "masque_engine");
      EXPECT_EQ(l.level, info);
      peer = l.message.substr(0, l.message.find(' '));
    }
  }
  EXPECT_TRUE(peer.starts_with("127.0.0.1:"));
  EXPECT_TRUE(logged(info, "socks5 udp association from " + peer));
  client.close_control();
  EXPECT_TRUE(logged(info, "socks5 udp association " + peer + " closed"));
  for (const auto& l : logs_->lines()) {
    if (l.message.starts_with("socks5 udp association") || l.message.starts_with("udp relay:")) {
      EXPECT_EQ(l.target, "masque_engine::socks5") << l.message;
    }
  }
}

// Over HTTP/3 the flows travel in HTTP/3 datagrams on the session the TCP streams use; nothing
// drops or resets it.
TEST_F(UdpRelayTest, FlowsTravelInHttp3DatagramsOnTheSessionOfTheStreams) {
  start_proxy(TransportMode::Auto);
  UdpClient client(proxy_port_);
  for (const auto& to : {TO_V4, TO_V6, TO_NAME}) {
    ASSERT_TRUE(exchange(client, to, "ping")) << to.size() << "-byte header";
  }
  EXPECT_EQ(node_transports(true), std::vector<std::string>(3, "h3"));
  const auto udp_session = session();
  ASSERT_TRUE(udp_session);
  EXPECT_EQ(udp_session->transport(), core::Transport::H3);
  EXPECT_EQ(open_tcp_stream(), udp_session);
  EXPECT_EQ(node_transports(false), std::vector<std::string>{"h3"});
  for (const auto* text : {"resetting session", "session dropped", "side h2", "falling back"}) {
    EXPECT_EQ(logs_->count_containing(text), 0u) << text;
  }
}

// A node whose HTTP/3 offers no datagrams: the flows share one side HTTP/2 connection to it, the
// TCP streams stay on HTTP/3, and the side connection goes with the session.
TEST_F(UdpRelayTest, WithoutHttp3DatagramsTheFlowsTakeASideHttp2Connection) {
  start_node({"--h3-no-datagrams"});
  start_proxy(TransportMode::Auto);
  ASSERT_EQ(tcp_connections_to_node(), 0u);
  UdpClient client(proxy_port_);
  for (const auto& to : {TO_V4, TO_V6, TO_NAME}) {
    ASSERT_TRUE(exchange(client, to, "ping")) << to.size() << "-byte header";
  }
  EXPECT_EQ(node_transports(true), std::vector<std::string>(3, "h2"));
  EXPECT_EQ(logs_->count_containing("node static: UDP over a side h2 connection (the node offers no HTTP/3 "
                                    "datagrams"),
            1u);
  EXPECT_EQ(tcp_connections_to_node(), 1u);
  auto udp_session = session();
  EXPECT_EQ(udp_session->transport(), core::Transport::H3);
  EXPECT_EQ(open_tcp_stream(), udp_session);
  EXPECT_EQ(node_transports(false), std::vector<std::string>{"h3"});
  udp_session.reset();

  // Once the session is dropped and the flows on it are let go, so is its side connection; the
  // next flow opens one beside the new session.
  rt_.run(drop_session(engine_, "test"));
  EXPECT_TRUE(eventually([&] { return tcp_connections_to_node() == 0; })) << tcp_connections_to_node();
  ASSERT_TRUE(exchange(client, TO_V4, "again"));
  EXPECT_EQ(logs_->count_containing("UDP over a side h2 connection"), 2u);
  EXPECT_EQ(tcp_connections_to_node(), 1u);
}

// No UDP failure resets an HTTP/3 session: a refused flow on either road costs that flow alone, a
// side connection that answered stays, and the streams keep their session.
TEST_F(UdpRelayTest, FailedFlowsLeaveTheHttp3SessionAlone) {
  for (const bool datagrams : {true, false}) {
    SCOPED_TRACE(datagrams ? "road 1" : "road 2");
    std::vector<std::string> flags{"--udp-status", "404"};
    if (!datagrams) flags.push_back("--h3-no-datagrams");
    start_node(flags);
    start_proxy(TransportMode::Auto);
    UdpClient client(proxy_port_);
    const auto generation = engine_->udp_flows().generation();
    for (const auto& to : {TO_V4, TO_NAME}) client.send(to + "refused");
    EXPECT_TRUE(
        logged(warn, "udp open 192.0.2.1:53 failed: connect-udp failed: proxy returned unexpected status: 404"));
    EXPECT_TRUE(logged(warn, "connect-udp to echo.test:53 failed: proxy returned unexpected status: 404"));
    EXPECT_EQ(logs_->count_containing("resetting session"), 0u);
    EXPECT_EQ(engine_->udp_flows().generation(), generation);
    EXPECT_EQ(logs_->count_containing("UDP over a side h2 connection"), datagrams ? 0u : 1u);
    const auto kept = session();
    ASSERT_TRUE(kept);
    EXPECT_EQ(open_tcp_stream(), kept);
    server_.abort();
    engine_.reset();
    logs_->clear();
  }
}

// In HTTP/3-only mode there is no side connection: without HTTP/3 datagrams UDP has no road, and
// the session stays.
TEST_F(UdpRelayTest, Http3OnlyModeMakesNoSideConnection) {
  start_node({"--h3-no-datagrams"});
  start_proxy(TransportMode::H3Only);
  UdpClient client(proxy_port_);
  client.send(TO_V4 + "one");
  EXPECT_TRUE(logged(warn, fmt::format("udp open 192.0.2.1:53 failed: connect-udp failed: {}, and HTTP/2 is off",
                                       core::NO_H3_DATAGRAMS_TEXT)));
  EXPECT_TRUE(has_session());
  EXPECT_EQ(tcp_connections_to_node(), 0u);
  EXPECT_TRUE(node_transports(true).empty());
}

// A payload too large for one DATAGRAM frame is dropped and counted, never cut; the flow and the
// association go on.
TEST_F(UdpRelayTest, OversizedPayloadIsDroppedAndTheFlowGoesOn) {
  start_proxy(TransportMode::Auto);
  UdpClient client(proxy_port_);
  ASSERT_TRUE(exchange(client, TO_V4, "before"));
  client.send(TO_V4 + std::string(3000, 'x'));
  EXPECT_TRUE(eventually([&] {
    return logs_->count_containing("udp payload of 3000 bytes to 192.0.2.1:53 dropped: one DATAGRAM frame carries") ==
           1;
  }));
  EXPECT_TRUE(logs_->count_containing("(1 dropped on this session)") == 1);
  ASSERT_TRUE(exchange(client, TO_V4, "after"));
  EXPECT_EQ(node_transports(true).size(), 1u);
  EXPECT_FALSE(client.recv(300ms));
}

// A session whose connection has ended is replaced by the next flow that needs one.
TEST_F(UdpRelayTest, AnEndedHttp3SessionIsReplacedForTheNextFlow) {
  start_node({"--close-after", "1"});
  start_proxy(TransportMode::Auto);
  UdpClient client(proxy_port_);
  ASSERT_TRUE(exchange(client, TO_V4, "first"));
  const auto first = session();
  ASSERT_TRUE(eventually([&] { return first->ended(); }));
  ASSERT_TRUE(exchange(client, TO_V4, "second"));
  EXPECT_TRUE(logs_->contains(debug, "udp: the session's connection has ended; connecting again"));
  EXPECT_NE(session(), first);
}

// A flow that says its connection has ended, while its receive never returns.
class StuckFlow final : public core::UdpFlow {
 public:
  asio::awaitable<core::Result<void>> send(std::span<const std::uint8_t> payload) override {
    std::lock_guard lk(mu_);
    sent_.emplace_back(payload.begin(), payload.end());
    co_return core::Result<void>{};
  }
  asio::awaitable<core::Result<std::optional<core::Bytes>>> recv() override {
    asio::steady_timer never(co_await asio::this_coro::executor, 1h);
    co_await never.async_wait(core::use_nothrow);
    co_return std::optional<core::Bytes>{};
  }
  bool ended() const override { return ended_; }
  void end() { ended_ = true; }
  std::vector<std::string> sent() const {
    std::lock_guard lk(mu_);
    return sent_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> sent_;
  std::atomic<bool> ended_ = false;
};

// An HTTP/3 session that hands out StuckFlows and keeps them.
class StuckFlowSession final : public core::TunnelSession {
 public:
  core::Transport transport() const override { return core::Transport::H3; }
  asio::awaitable<core::Result<core::TunnelStream>> open_stream(core::TargetAddr) override {
    co_return core::fail(core::TunnelError::other("no streams here"));
  }
  asio::awaitable<core::Result<bool>> carries_udp() override { co_return true; }
  std::optional<std::string> udp_authority() const override { return "127.0.0.1:1"; }
  asio::awaitable<core::Result<std::shared_ptr<core::UdpFlow>>> open_udp(std::string, std::string,
                                                                         std::uint16_t) override {
    auto flow = std::make_shared<StuckFlow>();
    std::lock_guard lk(mu_);
    flows_.push_back(flow);
    co_return flow;
  }
  std::vector<std::shared_ptr<StuckFlow>> flows() const {
    std::lock_guard lk(mu_);
    return flows_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<StuckFlow>> flows_;
};

// The end of a flow's connection is known before its reader hears of it: the next datagram
// already takes a new flow instead of going into the dead one.
TEST_F(UdpRelayTest, AFlowKnownToHaveEndedIsReplacedBeforeItsReaderHears) {
  start_node({});
  start_proxy(TransportMode::Auto);
  auto scripted = std::make_shared<StuckFlowSession>();
  rt_.run([](std::shared_ptr<Engine> e, std::shared_ptr<core::TunnelSession> s) -> asio::awaitable<void> {
    auto slot = co_await e->session().lock();
    *slot = std::move(s);
  }(engine_, scripted));
  UdpClient client(proxy_port_);
  client.send(TO_V4 + "first");
  ASSERT_TRUE(eventually([&] { return scripted->flows().size() == 1; }));
  ASSERT_TRUE(eventually([&] { return scripted->flows()[0]->sent().size() == 1; }));
  scripted->flows()[0]->end();
  client.send(TO_V4 + "second");
  ASSERT_TRUE(eventually([&] { return scripted->flows().size() == 2; }));
  ASSERT_TRUE(eventually([&] { return scripted->flows()[1]->sent().size() == 1; }));
  EXPECT_EQ(scripted->flows()[0]->sent(), std::vector<std::string>{"first"});
  EXPECT_EQ(scripted->flows()[1]->sent(), std::vector<std::string>{"second"});
}

#endif

}  // namespace
}  // namespace masque::engine
