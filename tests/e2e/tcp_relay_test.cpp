// TCP CONNECT end to end: curl -> masque-proxy -> (tunnel: masque-node | direct) -> target.
#include <sys/resource.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "e2e_fixture.hpp"
#include "masque/core/process_limits.hpp"
#include "masque/testing/ports.hpp"

namespace masque::e2e {
namespace {

std::string url(std::string_view ip, std::uint16_t port, std::string_view path = "/") {
  return fmt::format("http://{}:{}{}", ip, port, path);
}

// One transport to run a suite over: node_args steer the proxy to it, and transport_line is the
// log text that proves it was used. The name becomes the test's suffix, so it must be unique and
// made of characters GoogleTest accepts in test names.
struct TransportCase {
  const char* name;
  std::vector<std::string> node_args;
  const char* transport_line;
};

class TunnelDownload : public ::testing::TestWithParam<TransportCase> {};

TEST_P(TunnelDownload, BytesArriveIntactWithPadding) {
  System sys({.padding = 1300, .node_args = GetParam().node_args, .proxy_args = {}});
  Servers servers;
  // 3145745 bytes is an odd number and no multiple of the 1300-byte padding length (1045 remain),
  // so the transfer cannot divide evenly into such frames or into even-sized buffers.
  const auto body = pattern_bytes(3 * 1024 * 1024 + 17);
  const auto port = servers.listen(TUNNEL_IP, http_body(body));

  const auto r = run_curl({"--socks5", sys.socks(), url(TUNNEL_IP, port)});
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text << sys.proxy_log();
  EXPECT_EQ(r.body.size(), body.size());
  // A plain boolean comparison keeps megabytes of binary data out of a failure message; the size
  // check above gives the readable hint.
  EXPECT_TRUE(r.body == body);
  EXPECT_NE(sys.proxy_log().find(GetParam().transport_line), std::string::npos) << sys.proxy_log();
  EXPECT_NE(sys.proxy_log().find(fmt::format("-> CONNECT {}:{}", TUNNEL_IP, port)), std::string::npos);
  // Polled for, because curl can exit before the proxy has logged the close.
  EXPECT_TRUE(sys.wait_proxy_log(fmt::format("-> {}:{} closed", TUNNEL_IP, port)));
  EXPECT_EQ(sys.proxy_log().find("direct (outside tunnel rules)"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Transports, TunnelDownload,
                         ::testing::Values(TransportCase{"h3", {}, "transport h3 (QUIC)"},
                                           TransportCase{"h2", {"--h3-blackhole"}, "transport h2 (TCP)"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TcpRelay, HostNameOutsideRulesGoesDirect) {
  System sys;
  Servers servers;
  const auto port = servers.listen(DIRECT_IP, http_body("direct answer"));
  // "localhost" resolves with the system resolver; it is under no tunnel suffix.
  const auto r = run_curl({"--socks5-hostname", sys.socks(), fmt::format("http://localhost:{}/", port)});
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text << sys.proxy_log();
  EXPECT_EQ(r.body, "direct answer");
  EXPECT_TRUE(sys.wait_proxy_log(fmt::format("localhost:{}: direct (outside tunnel rules)", port)));
  EXPECT_TRUE(sys.wait_proxy_log(fmt::format("-> localhost:{} (direct) closed", port)));
  // "transport h" is the common start of the h3 and h2 lines, so one search rules out both.
  EXPECT_EQ(sys.proxy_log().find("transport h"), std::string::npos) << "no tunnel session was needed";
}

// Once a session has a home, its worker alone takes new connections: the direct ones among them
// move on to other workers once routed, and still get their answers, as the tunnelled ones
// around them do.
TEST(TcpRelay, DirectAndTunnelledConnectionsBothServedWhileTheSessionIsUp) {
  System sys;
  Servers servers;
  const auto tunnel_port = servers.listen(TUNNEL_IP, http_body("through the tunnel"));
  const auto direct_port = servers.listen(DIRECT_IP, http_body("direct answer"));
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    const auto t = run_curl({"--socks5", sys.socks(), url(TUNNEL_IP, tunnel_port)});
    ASSERT_EQ(t.exit_code, 0) << t.stderr_text << sys.proxy_log();
    EXPECT_EQ(t.body, "through the tunnel");
    for (int i = 0; i < 3; ++i) {
      const auto d = run_curl({"--socks5", sys.socks(), url(DIRECT_IP, direct_port)});
      ASSERT_EQ(d.exit_code, 0) << d.stderr_text << sys.proxy_log();
      EXPECT_EQ(d.body, "direct answer");
    }
  }
  EXPECT_TRUE(sys.wait_proxy_log(fmt::format("-> {}:{} (direct) closed", DIRECT_IP, direct_port)));
}

TEST(TcpRelay, RefusedDirectDialIsRetriedThroughTheTunnel) {
  // The targets come before the System here because the node needs both port numbers in its --map
  // flag when it starts.
  Servers servers;
  const auto real = servers.listen(DIRECT_IP, http_body("via the tunnel"));
  masque::testing::ClosedPorts closed;
  const auto refused = closed.take(DIRECT_IP);
  // The node dials the refused authority at the real server instead.
  System sys(
      {.node_args = {"--map", fmt::format("{}:{}={}:{}", DIRECT_IP, refused, DIRECT_IP, real)}, .proxy_args = {}});

  const auto r = run_curl({"--socks5", sys.socks(), url(DIRECT_IP, refused)});
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text << sys.proxy_log();
  EXPECT_EQ(r.body, "via the tunnel");
  const auto target = fmt::format("{}:{}", DIRECT_IP, refused);
  // The text stops at the bracket, leaving the wording of the system's error open.
  EXPECT_TRUE(sys.wait_proxy_log(fmt::format("direct dial to {} failed (", target)));
  EXPECT_TRUE(sys.wait_proxy_log("); retrying via tunnel"));
  // The close line keeps the "(direct)" label of the route first chosen, although the node carried
  // the bytes.
  EXPECT_TRUE(sys.wait_proxy_log(fmt::format("-> {} (direct) closed", target)));
  const auto report = sys.wait_report([&](const nlohmann::json& s) { return s.at("port") == refused; });
  ASSERT_TRUE(report) << sys.proxy_log();
  // "tunnel" is false for the same reason: it gives the routing decision, and "direct_fail" tells
  // that the direct dial then failed.
  EXPECT_EQ(report->dump(),
            fmt::format(R"({{"reports":[{{"direct_fail":true,"ip":"{}","port":{},"sni":"","tunnel":false}}]}})",
                        DIRECT_IP, refused));
}

TEST(TcpRelay, UnresolvableHostNameFailsDirectAndTunnel) {
  System sys;
  // A label longer than 63 bytes: the resolver refuses it without asking any name server.
  const std::string host = std::string(70, 'a') + ".invalid";
  // --socks5-hostname hands the name to the proxy; with --socks5 curl would fail on it locally and
  // the proxy would never see a request.
  const auto r = run_curl({"--socks5-hostname", sys.socks(), fmt::format("http://{}:81/", host)}, 30s);
  EXPECT_NE(r.exit_code, 0);
  EXPECT_TRUE(sys.wait_proxy_log(
      fmt::format("direct dial to {}:81 failed (could not resolve to any address); retrying via tunnel", host)))
      << sys.proxy_log();
  EXPECT_TRUE(sys.wait_proxy_log(fmt::format("tunnel retry to {}:81 failed too: ", host)));
  EXPECT_TRUE(sys.wait_proxy_log(fmt::format("-> {}:81 (direct) closed", host)));
}

// Reads until the client's end of input, then answers with the byte count and closes.
asio::awaitable<void> count_then_answer(tcp::socket s) {
  std::array<char, 4096> buf;
  std::size_t total = 0;
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    // End of input arrives as an error code, not as a zero count, so this is the normal way out of
    // the loop.
    if (ec) break;
    total += n;
  }
  const auto answer = fmt::format("got {}", total);
  // The client has closed only its sending side, so the answer can still travel back. Returning
  // then destroys the socket, which gives the client its end of stream.
  co_await asio::async_write(s, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
}

TEST(TcpRelay, ClientHalfCloseFinishesTheStreamAndTheAnswerStillArrives) {
  System sys;
  Servers servers;
  const auto port = servers.listen(TUNNEL_IP, count_then_answer);
  asio::io_context io;
  auto s = socks_connect(io, sys.socks_port(), {asio::ip::make_address(TUNNEL_IP), port});
  const auto payload = pattern_bytes(100000);
  asio::write(s, asio::buffer(payload));
  // The proxy and node must pass this half-close on: the target answers only after seeing it, so
  // otherwise the read below would have nothing to return.
  s.shutdown(tcp::socket::shutdown_send);
  std::string answer;
  core::SystemError ec;
  asio::read(s, asio::dynamic_buffer(answer), ec);  // to the end of the stream
  // This read runs until an error; eof means an orderly close, where a reset would give another
  // code.
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_EQ(answer, "got 100000");
  EXPECT_TRUE(sys.wait_proxy_log(fmt::format("-> {}:{} closed", TUNNEL_IP, port)));
}

// Short connections one after another, as a messenger makes them: each is a new stream on the
// same HTTP/3 session, so together they use several times the node's grant of concurrent
// streams (1000). None may wait for stream credit, and the session is never given up.
TEST(TcpRelay, ThousandsOfShortConnectionsOverHttp3NeverStall) {
  System sys({.padding = 1300, .node_args = {}, .proxy_args = {"--use-h3-only"}});
  Servers servers;
  const auto port = servers.listen(TUNNEL_IP, banner_then_echo(""));
  const tcp::endpoint target{asio::ip::make_address(TUNNEL_IP), port};
  const auto payload = pattern_bytes(1024);
  asio::io_context io;
  constexpr int CONNECTIONS = 4000;
  int slow = 0, failed = 0;
  auto worst = std::chrono::steady_clock::duration::zero();
  for (int i = 0; i < CONNECTIONS; ++i) {
    const auto start = std::chrono::steady_clock::now();
    try {
      auto s = socks_connect(io, sys.socks_port(), target);
      asio::write(s, asio::buffer(payload));
      std::string echoed(payload.size(), '\0');
      asio::read(s, asio::buffer(echoed));
      if (echoed != payload) ++failed;
    } catch (const std::exception&) {
      ++failed;
    }
    const auto took = std::chrono::steady_clock::now() - start;
    worst = std::max(worst, took);
    if (took > 2s) ++slow;
    // Past a few failures the rest would only wait out the same one, each for the open's time
    // limit: 4000 of them take hours.
    if (failed + slow >= 5) break;
  }
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(slow, 0) << "worst " << std::chrono::duration_cast<std::chrono::milliseconds>(worst).count() << " ms";
  const auto log = sys.proxy_log();
  EXPECT_EQ(log.find("stale session"), std::string::npos) << log.substr(0, 2000);
  EXPECT_EQ(log.find("tunnel open failed"), std::string::npos);
  EXPECT_EQ(log.find("transport h2"), std::string::npos);
}

// A thousand connections opened at the same moment, as a messenger does when the network comes
// back, over each transport: every one reaches its target and echoes. Over HTTP/3 they need
// all of the node's grant of concurrent streams (1000) at once.
class ConcurrentConnections : public ::testing::TestWithParam<TransportCase> {};

TEST_P(ConcurrentConnections, AThousandAtOnceAllOpenAndEcho) {
  // This process holds both ends of each connection: the client and the target.
  core::raise_descriptor_limit();
  rlimit files{};
  // Two ends for each of 1000 connections take 2000 descriptors, which leaves 200 for everything
  // else this process has open.
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur < 2200) {
    GTEST_SKIP() << "needs 2200 descriptors; the hard limit allows " << files.rlim_cur;
  }
  System sys({.padding = 1300, .node_args = GetParam().node_args, .proxy_args = {}});
  Servers servers;
  const auto port = servers.listen(TUNNEL_IP, banner_then_echo(""));
  const tcp::endpoint target{asio::ip::make_address(TUNNEL_IP), port};
  asio::io_context io;
  {
    // The session is up before the burst.
    auto s = socks_connect(io, sys.socks_port(), target);
    // The echo proves the path works all the way to the target. The socket closes at the end of
    // this block, so its stream is not meant to be held alongside the thousand.
    asio::write(s, asio::buffer(std::string("warm")));
    std::string back(4, '\0');
    asio::read(s, asio::buffer(back));
  }
  constexpr int CONNECTIONS = 1000;
  // A socket cannot be built without an executor, hence the optional. Each thread writes only its
  // own slot, so the vector needs no lock.
  std::vector<std::optional<tcp::socket>> open(CONNECTIONS);
  std::atomic<int> failed{0};
  std::mutex first_error_mu;
  std::string first_error;
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> clients;
  for (int i = 0; i < CONNECTIONS; ++i) {
    // The index is captured by value because the loop changes it while threads run; the references
    // stay valid because every thread is joined below.
    clients.emplace_back([&, i] {
      try {
        auto s = socks_connect(io, sys.socks_port(), target);
        // Each payload is distinct, such as "connection 0007", so bytes delivered to the wrong
        // connection show up as a wrong echo.
        const auto payload = fmt::format("connection {:04}", i);
        asio::write(s, asio::buffer(payload));
        std::string echoed(payload.size(), '\0');
        asio::read(s, asio::buffer(echoed));
        if (echoed != payload) throw std::runtime_error("wrong echo: " + echoed);
        open[static_cast<std::size_t>(i)] = std::move(s);  // held until every one has echoed
      } catch (const std::exception& e) {
        // Nothing may escape the thread function, as an uncaught exception there would end the
        // whole process. Only the first message is kept, under the mutex.
        ++failed;
        std::lock_guard lock(first_error_mu);
        if (first_error.empty()) first_error = e.what();
      }
    });
  }
  // After the joins no thread touches first_error, so it is read below without the lock.
  for (auto& c : clients) c.join();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(failed, 0) << first_error << "\n" << sys.proxy_log().substr(0, 4000);
  EXPECT_NE(sys.proxy_log().find(GetParam().transport_line), std::string::npos);
  const auto log = sys.proxy_log();
  EXPECT_EQ(log.find("waited for stream credit"), std::string::npos) << log.substr(0, 4000);
  EXPECT_EQ(log.find("tunnel open failed"), std::string::npos) << log.substr(0, 4000);
  // The duration is printed for information only; no limit is checked.
  std::printf("%d connections at once over %s: all echoed after %lld ms\n", CONNECTIONS, GetParam().name,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

INSTANTIATE_TEST_SUITE_P(Transports, ConcurrentConnections,
                         ::testing::Values(TransportCase{"h3", {}, "transport h3 (QUIC)"},
                                           TransportCase{"h2", {"--h3-blackhole"}, "transport h2 (TCP)"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace masque::e2e
