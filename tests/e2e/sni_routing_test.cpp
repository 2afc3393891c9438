// Routing by the TLS server name of the client's first flight, end to end.
#include <gtest/gtest.h>

#include "e2e_fixture.hpp"

namespace masque::e2e {
namespace {

std::string host_url(std::string_view host, std::uint16_t port) { return fmt::format("https://{}:{}/", host, port); }

TEST(SniRouting, MessengerNameOnDirectIpGoesThroughTheTunnelAndIsReported) {
  System sys;
  Servers servers;
  auto seen = std::make_shared<SeenName>();
  const auto port = servers.listen(DIRECT_IP, https_body("through the tunnel by name", seen));
  const std::string host = fmt::format("web.{}", MESSENGER_SUFFIX);

  // With --resolve and --socks5 curl resolves the name itself and sends the proxy only the IP, so
  // the ClientHello is the one place the name can be learned from.
  const auto r = run_curl({"-k", "--socks5", sys.socks(), "--resolve", fmt::format("{}:{}:{}", host, port, DIRECT_IP),
                           host_url(host, port)});
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text << sys.proxy_log();
  EXPECT_EQ(r.body, "through the tunnel by name");
  EXPECT_EQ(seen->get(), host);  // the ClientHello arrived intact
  const auto target = fmt::format("{}:{}", DIRECT_IP, port);
  EXPECT_TRUE(sys.wait_proxy_log(fmt::format("{}: sni {} -> tunnel", target, host))) << sys.proxy_log();
  EXPECT_TRUE(sys.wait_proxy_log("transport h3 (QUIC)"));
  EXPECT_EQ(sys.proxy_log().find("direct (outside tunnel rules)"), std::string::npos);
  const auto report = sys.wait_report([&](const nlohmann::json& s) { return s.at("port") == port; });
  ASSERT_TRUE(report);
  // nlohmann::json keeps object keys sorted, so the dump has a fixed order; comparing the whole
  // text also proves that the report holds this one sample and no other fields.
  EXPECT_EQ(report->dump(),
            fmt::format(R"({{"reports":[{{"direct_fail":false,"ip":"{}","port":{},"sni":"{}","tunnel":true}}]}})",
                        DIRECT_IP, port, host));
}

TEST(SniRouting, OtherNamesAndPlainTextGoDirectWithoutReport) {
  System sys;
  Servers servers;
  auto seen = std::make_shared<SeenName>();
  const auto tls_port = servers.listen(DIRECT_IP, https_body("direct tls", seen));
  const auto http_port = servers.listen(DIRECT_IP, http_body("direct http"));

  const auto tls =
      run_curl({"-k", "--socks5", sys.socks(), "--resolve", fmt::format("www.example.test:{}:{}", tls_port, DIRECT_IP),
                host_url("www.example.test", tls_port)});
  ASSERT_EQ(tls.exit_code, 0) << tls.stderr_text << sys.proxy_log();
  EXPECT_EQ(tls.body, "direct tls");
  EXPECT_EQ(seen->get(), "www.example.test");
  // A plain-text first message ends the peek at once and is forwarded first.
  const auto http = run_curl({"--socks5", sys.socks(), fmt::format("http://{}:{}/", DIRECT_IP, http_port)});
  ASSERT_EQ(http.exit_code, 0) << http.stderr_text;
  EXPECT_EQ(http.body, "direct http");

  // Both decisions must be logged before the snapshot below is taken, or the absence checks would
  // pass on a log that is merely too short.
  for (auto port : {tls_port, http_port})
    EXPECT_TRUE(sys.wait_proxy_log(fmt::format("{}:{}: direct (outside tunnel rules)", DIRECT_IP, port)));
  const auto log = sys.proxy_log();
  EXPECT_EQ(log.find(" -> tunnel"), std::string::npos) << log;
  EXPECT_EQ(log.find("sni peek timed out"), std::string::npos) << log;
  EXPECT_TRUE(sys.telemetry().empty());
}

TEST(SniRouting, ClientHelloSplitOverTwoSegmentsIsAssembled) {
  System sys;
  Servers servers;
  auto received = std::make_shared<Received>();
  const auto port = servers.listen(DIRECT_IP, record_into(received));
  const std::string host = fmt::format("split.{}", MESSENGER_SUFFIX);
  const auto hello = client_hello(host);
  // Guards the split at byte 40: both parts must be non-empty.
  ASSERT_GT(hello.size(), 100u);

  asio::io_context io;
  auto s = socks_connect(io, sys.socks_port(), {asio::ip::make_address(DIRECT_IP), port});
  // The cut falls inside the 32-byte random, which starts at offset 11 (record header 5, handshake
  // header 4, version 2), so the server name cannot be in the first part.
  asio::write(s, asio::buffer(hello.data(), 40));
  // The proxy must have read the first part before the rest is sent.
  ASSERT_TRUE(sys.wait_proxy_log(fmt::format("{}:{}: sni peek has 40B, waiting for the rest", DIRECT_IP, port)));
  asio::write(s, asio::buffer(hello.data() + 40, hello.size() - 40));

  EXPECT_TRUE(sys.wait_proxy_log(fmt::format("{}:{}: sni {} -> tunnel", DIRECT_IP, port, host))) << sys.proxy_log();
  // The target appends on the Servers thread, so the bytes are polled for; >= lets a surplus end
  // the wait and then fail the exact comparison.
  EXPECT_TRUE(wait_for([&] { return received->get().size() >= hello.size(); }));
  EXPECT_TRUE(received->get() == hello);
}

TEST(SniRouting, ServerSpeaksFirstAfterThePeekTimesOut) {
  System sys;
  Servers servers;
  const auto port = servers.listen(DIRECT_IP, banner_then_echo("220 ready\r\n"));

  asio::io_context io;
  const auto start = std::chrono::steady_clock::now();
  auto s = socks_connect(io, sys.socks_port(), {asio::ip::make_address(DIRECT_IP), port});
  // Exactly the banner's length, 9 characters plus CR LF, since the blocking read returns only
  // when the buffer is full.
  std::string banner(11, '\0');
  asio::read(s, asio::buffer(banner));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(banner, "220 ready\r\n");
  EXPECT_GE(waited, 1400ms);  // the peek waits its whole time limit for a first client byte
  EXPECT_TRUE(
      sys.wait_proxy_log(fmt::format("{}:{}: sni peek timed out (0B buffered); IP rules decide", DIRECT_IP, port)));

  const std::string ping = "ping\r\n";
  // Client bytes sent after the timeout must still be relayed.
  asio::write(s, asio::buffer(ping));
  std::string echo(ping.size(), '\0');
  asio::read(s, asio::buffer(echo));
  EXPECT_EQ(echo, ping);
}

}  // namespace
}  // namespace masque::e2e
