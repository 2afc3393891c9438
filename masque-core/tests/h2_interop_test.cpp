// Interop with independent HTTP/2 peers: nghttpx in HTTP/2 proxy mode in front of squid carries a
// classic CONNECT with a real HTTP GET, and the python3-h2 peer echoes DATAGRAM capsules.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <deque>
#include <filesystem>
#include <set>

#include "masque/core/h2_client.hpp"
#include "masque/testing/io.hpp"
#include "masque/testing/ports.hpp"
#include "masque/testing/process.hpp"

namespace masque::core {
namespace {

using masque::testing::ChildProcess;
using masque::testing::HeldPort;
using masque::testing::IoRuntime;
using masque::testing::TempDir;
using masque::testing::test_pki;
using namespace std::chrono_literals;

const asio::ip::address LOOPBACK = asio::ip::make_address("127.0.0.1");

bool wait_accepting(std::uint16_t port, std::chrono::milliseconds limit) {
  asio::io_context io;
  // Each try uses a new socket, since one whose connect failed is not fit for another attempt. A
  // successful probe is closed at once without sending anything, so the server must put up with
  // empty connections.
  return masque::testing::wait_until(
      [&] {
        asio::ip::tcp::socket s(io);
        boost::system::error_code ec;
        s.connect({LOOPBACK, port}, ec);
        return !ec;
      },
      limit);
}

// A one-request HTTP/1.1 server: answers every GET with a fixed body and closes.
class HttpTarget {
 public:
  static constexpr std::string_view BODY = "hello through squid and nghttpx\n";
  // serve() runs detached and works on acceptor_ through this object. The completion handler
  // ignores the exception pointer, so an exception in the coroutine does not spread into the
  // runtime.
  explicit HttpTarget(asio::any_io_executor ex) : acceptor_(ex, {LOOPBACK, 0}) {
    auto done = [](std::exception_ptr) {};
    asio::co_spawn(ex, serve(), std::move(done));
  }
  ~HttpTarget() {
    // Closing is done on the acceptor's own executor, where serve() uses it. The pending accept
    // then completes with an error, and that is what ends the loop.
    masque::testing::run_on(acceptor_.get_executor(), [this] {
      boost::system::error_code ec;
      acceptor_.close(ec);
    });
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::awaitable<void> serve() {
    for (;;) {
      // use_nothrow returns errors as values, so a failed accept ends the loop while a failed read
      // just moves on to the next connection.
      auto [ec, sock] = co_await acceptor_.async_accept(use_nothrow);
      if (ec) co_return;
      std::string req;
      auto [rec, n] = co_await asio::async_read_until(sock, asio::dynamic_buffer(req), "\r\n\r\n", use_nothrow);
      // Any other request is dropped without an answer: continue destroys the socket, which closes
      // it. A request altered on its way through the proxies would therefore show up as a missing
      // response.
      if (rec || !req.starts_with("GET /hello HTTP/1.1\r\n")) continue;
      const auto resp =
          fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", BODY.size(), BODY);
      co_await asio::async_write(sock, asio::buffer(resp), use_nothrow);
      boost::system::error_code sec;
      sock.shutdown(asio::ip::tcp::socket::shutdown_both, sec);
    }
  }
  asio::ip::tcp::acceptor acceptor_;
};

// squid on a private config in a temporary folder, with nghttpx -s in front of it.
class SquidBehindNghttpx {
 public:
  SquidBehindNghttpx() {
    const std::string squid_bin = "/usr/sbin/squid";
    const std::string nghttpx_bin = "/usr/sbin/nghttpx";
    if (!std::filesystem::exists(squid_bin)) {
      why_ = "squid is not installed";
      return;
    }
    if (!std::filesystem::exists(nghttpx_bin)) {
      why_ = "nghttpx is not installed";
      return;
    }
    // squid drops root privileges to its own user, which must be able to write here.
    ::chmod(dir_.path().c_str(), 0777);
    const auto squid_port = squid_port_.port();
    const auto d = dir_.path().string();
    masque::testing::write_file(dir_ / "squid.conf", fmt::format(R"(http_port 127.0.0.1:{0}
pid_filename {1}/squid.pid
cache_log {1}/cache.log
access_log none
cache deny all
coredump_dir {1}
dns_nameservers 127.0.0.1
visible_hostname olvex-test
shutdown_lifetime 0 seconds
acl localnet src 127.0.0.0/8
http_access allow localnet
http_access deny all
)",
                                                                 squid_port, d));
    squid_ = std::make_unique<ChildProcess>(squid_bin, std::vector<std::string>{"-N", "-f", d + "/squid.conf"},
                                            std::vector<std::pair<std::string, std::string>>{}, dir_ / "squid.stderr");
    if (!wait_accepting(squid_port, 20s)) {
      why_ = "squid did not start: " + masque::testing::read_file(dir_ / "squid.stderr");
      return;
    }
    nghttpx_ = std::make_unique<ChildProcess>(
        nghttpx_bin,
        std::vector<std::string>{
            "-s", "--conf=/dev/null", "--no-ocsp", "--workers=1", fmt::format("--frontend=127.0.0.1,{}", port()),
            fmt::format("--backend=127.0.0.1,{}", squid_port), "--errorlog-file=" + d + "/nghttpx.log",
            test_pki().node_key.string(), test_pki().node_pem.string()},
        std::vector<std::pair<std::string, std::string>>{}, dir_ / "nghttpx.stderr");
    if (!wait_accepting(port(), 20s)) {
      why_ = "nghttpx did not start: " + masque::testing::read_file(dir_ / "nghttpx.log");
      return;
    }
    up_ = true;
  }
  bool up() const { return up_; }
  const std::string& why() const { return why_; }
  std::uint16_t port() const { return front_port_.port(); }

 private:
  TempDir dir_;
  // Held for the peers' whole life, and given up only after both have stopped.
  HeldPort squid_port_;
  HeldPort front_port_;
  std::unique_ptr<ChildProcess> squid_;
  std::unique_ptr<ChildProcess> nghttpx_;
  bool up_ = false;
  std::string why_;
};

// What the peers' fixture relies on: while held, a port is given to no bind(0), with or without
// SO_REUSEADDR, yet a peer that binds it with SO_REUSEADDR listens on it.
TEST(HeldPort, NoBindToPortZeroGetsItAndAPeerTakesItOver) {
  std::deque<HeldPort> held(16);
  std::set<std::uint16_t> ports;
  for (const auto& h : held) ports.insert(h.port());
  ASSERT_EQ(ports.size(), held.size());
  asio::io_context io;
  // Were the 16 ports free, a few dozen of these would land on them.
  constexpr int BINDS = 20000;
  for (bool reuse : {false, true}) {
    int hits = 0;
    for (int i = 0; i < BINDS; ++i) {
      asio::ip::tcp::socket s(io);
      s.open(asio::ip::tcp::v4());
      s.set_option(asio::socket_base::reuse_address(reuse));
      s.bind({LOOPBACK, 0});
      if (ports.contains(s.local_endpoint().port())) ++hits;
    }
    EXPECT_EQ(hits, 0) << "SO_REUSEADDR " << reuse;
  }
  // An acceptor binds with SO_REUSEADDR, as squid and nghttpx do.
  asio::ip::tcp::acceptor peer(io, {LOOPBACK, held.front().port()});
  asio::ip::tcp::socket client(io);
  client.connect({LOOPBACK, held.front().port()});
  EXPECT_EQ(peer.accept().remote_endpoint(), client.local_endpoint());
}

TEST(H2Interop, ClassicConnectThroughNghttpxAndSquid) {
  SquidBehindNghttpx proxy;
  if (!proxy.up()) GTEST_SKIP() << "nghttpx/squid peer cannot start: " << proxy.why();
  IoRuntime rt;
  HttpTarget target(rt.executor());
  for (bool alternate : {false, true}) {
    SCOPED_TRACE(alternate);
    auto tls = *tcp_client_tls(test_pki().ca_text(), alternate);
    auto client =
        make_h2_node_client(rt.executor(), {LOOPBACK, proxy.port()}, "node.test", std::nullopt, tls, alternate);
    auto body = [&]() -> asio::awaitable<std::string> {
      auto session = co_await client->connect();
      if (!session) co_return "connect: " + session.error().display();
      auto stream = co_await (*session)->open_stream(TargetAddr(SocketAddr(LOOPBACK, target.port())));
      if (!stream) co_return "open_stream: " + stream.error().display();
      auto [tx, rx] = std::move(*stream).split();
      auto sent = co_await tx->send(Bytes::copy(
          fmt::format("GET /hello HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", target.port())));
      if (!sent) co_return "send: " + sent.error().display();
      std::string response;
      for (;;) {
        auto r = co_await rx->recv();
        if (!r) co_return "recv: " + r.error().display();
        if (!*r) break;
        response += (*r)->as_string_view();
      }
      co_return response;
    };
    const auto response = rt.run(body());
    EXPECT_TRUE(response.starts_with("HTTP/1.1 200 OK\r\n")) << response;
    EXPECT_TRUE(response.ends_with(HttpTarget::BODY)) << response;
  }
}

}  // namespace
}  // namespace masque::core
