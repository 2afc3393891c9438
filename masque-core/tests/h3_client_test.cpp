// The HTTP/3 tunnel client against the real masque-node on loopback.
#include <atomic>
#include <map>

#include <gtest/gtest.h>

#include "h3_fixture.hpp"
#include "masque/core/async.hpp"
#include "masque/core/fingerprint.hpp"
#include "masque/core/h2_client.hpp"
#include "masque/core/tls.hpp"
#include "masque/core/digest.hpp"
#include "masque/core/padding.hpp"
#include "masque/testing/udp_echo.hpp"

// Needs the masque-node binary (built with the tools).
#ifdef MASQUE_NODE_BIN

namespace masque::core::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* ECHO_TARGET = "echo.test:443";

class H3Tunnel : public ::testing::Test {
 protected:
  testing::IoRuntime rt_{2};
  EchoServer echo_{rt_.executor()};
  std::string map_flag() const { return std::string(ECHO_TARGET) + "=" + echo_.addr(); }
};

// Bytes go both ways through a CONNECT to the echo server, with the padding framing off and on.
TEST_F(H3Tunnel, EchoBothWays) {
  for (std::size_t padding : {std::size_t{0}, std::size_t{1300}}) {
    SCOPED_TRACE(padding);
    NodeProcess node({"--map", map_flag(), "--padding", std::to_string(padding)});
    auto client = make_client(rt_.executor(), node.addr());
    const std::string data = pattern(300000, 1);
    auto got = rt_.run([&]() -> asio::awaitable<std::string> {
      auto session = co_await client->connect();
      if (!session) throw std::runtime_error(session.error().display());
      auto stream = co_await (*session)->open_stream(TargetAddr("echo.test", 443));
      if (!stream) throw std::runtime_error(stream.error().display());
      TunnelStream s = std::move(*stream);
      if (padding > 0) s = pad_stream(std::move(s), padding);
      co_return co_await round_trip(std::move(s), data);
    }());
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
  }
}

// Connects and opens one stream to `target`: the error of the open, if any. Throws on a
// failed connect.
template <typename Client>
asio::awaitable<std::optional<TunnelError>> open_one(std::shared_ptr<Client> client, TargetAddr target) {
  auto session = co_await client->connect();
  if (!session) throw std::runtime_error(session.error().display());
  auto stream = co_await (*session)->open_stream(std::move(target));
  if (!stream) co_return stream.error();
  co_return std::nullopt;
}

// The CONNECT header list exactly as the node received it, with and without a credential, over
// both transports. The credential travels as a never-indexed literal: neither HPACK nor QPACK
// tables keep it, and intermediaries are told not to index it either.
TEST_F(H3Tunnel, ConnectHeadersAsTheNodeSeesThem) {
  struct Case {
    std::optional<ProxyCredential> cred;
    std::vector<std::string> node_flags;
    std::optional<std::string> auth;      // expected proxy-authorization
    std::optional<std::uint16_t> status;  // expected failure status
  } cases[] = {
      {std::nullopt, {}, std::nullopt, std::nullopt},
      {ProxyCredential{"alice", "s3cret"},
       {"--user", "alice", "--password", "s3cret"},
       "Basic YWxpY2U6czNjcmV0",
       std::nullopt},
      {ProxyCredential{"bob", ""}, {"--user", "bob", "--password", ""}, "Basic Ym9iOg==", std::nullopt},
      {ProxyCredential{"alice", "wrong"}, {"--user", "alice", "--password", "s3cret"}, "Basic YWxpY2U6d3Jvbmc=", 407},
      {std::nullopt, {"--user", "alice", "--password", "s3cret"}, std::nullopt, 407},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.auth.value_or("no credential"));
    std::vector<std::string> flags = {"--map", "149.154.167.41:443=" + echo_.addr(), "--h2-listen", "127.0.0.1:0"};
    flags.insert(flags.end(), c.node_flags.begin(), c.node_flags.end());
    NodeProcess node(flags);
    const TargetAddr target(SocketAddr(asio::ip::make_address("149.154.167.41"), 443));
    auto h3 = rt_.run(open_one(make_client(rt_.executor(), node.addr(), "127.0.0.1", c.cred), target));
    auto h2 = rt_.run(open_one(make_h2_node_client(rt_.executor(), node.addr(), "127.0.0.1", c.cred,
                                                   *tcp_client_tls(testing::test_pki().ca_text(), false), false),
                               target));
    for (const auto* stream : {&h3, &h2}) {
      if (c.status) {
        ASSERT_TRUE(*stream);
        EXPECT_EQ((*stream)->kind(), TunnelErrorKind::UnexpectedStatus);
        EXPECT_EQ((*stream)->status(), *c.status);
      } else {
        ASSERT_FALSE(*stream) << (*stream)->display();
      }
    }
    // HTTP/2 sends the classic CONNECT form, without :scheme and :path.
    std::map<std::string, nlohmann::json> want = {
        {"h3",
         nlohmann::json::array(
             {{":method", "CONNECT"}, {":scheme", "https"}, {":authority", "149.154.167.41:443"}, {":path", "/"}})},
        {"h2", nlohmann::json::array({{":method", "CONNECT"}, {":authority", "149.154.167.41:443"}})}};
    auto never_indexed = nlohmann::json::array();
    if (c.auth) {
      for (auto& [transport, list] : want) list.push_back({"proxy-authorization", core::secret_digest(*c.auth)});
      never_indexed.push_back("proxy-authorization");
    }
    auto seen = node.records("connect");
    ASSERT_EQ(seen.size(), 2u);
    for (const auto& record : seen) {
      const std::string transport = record["transport"];
      SCOPED_TRACE(transport);
      EXPECT_EQ(record["headers"], want[transport]);
      EXPECT_EQ(record["never_indexed"], never_indexed);
    }
  }
}

// 2xx opens the stream; anything else is UnexpectedStatus with its display text.
TEST_F(H3Tunnel, ResponseStatus) {
  struct Case {
    std::uint16_t status;
    bool ok;
  } cases[] = {{200, true}, {204, true}, {299, true}, {403, false}, {407, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    NodeProcess node({"--map", map_flag(), "--h3-status", std::to_string(c.status)});
    auto client = make_client(rt_.executor(), node.addr());
    auto stream = rt_.run(open_one(client, TargetAddr("echo.test", 443)));
    if (c.ok) {
      EXPECT_FALSE(stream) << stream->display();
    } else {
      ASSERT_TRUE(stream);
      EXPECT_EQ(stream->kind(), TunnelErrorKind::UnexpectedStatus);
      EXPECT_EQ(stream->display(), "proxy returned unexpected status: " + std::to_string(c.status));
    }
  }
}

// The node's dial: a target that takes the connection is reached (whether connect() completed at
// once or had to be waited for), and one that refuses it is answered with 502, over both roads.
TEST_F(H3Tunnel, NodeDialReachesOrReportsTheTarget) {
  asio::ip::tcp::acceptor closed(rt_.executor(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto refused_port = closed.local_endpoint().port();
  closed.close();
  NodeProcess node({"--h2-listen", "127.0.0.1:0"});
  const TargetAddr open_target(SocketAddr(asio::ip::make_address("127.0.0.1"), echo_.port()));
  const TargetAddr refused(SocketAddr(asio::ip::make_address("127.0.0.1"), refused_port));
  for (int i = 0; i < 3; ++i) {
    auto h3 = make_client(rt_.executor(), node.addr());
    auto h2 = make_h2_node_client(rt_.executor(), node.addr(), "127.0.0.1", std::nullopt,
                                  *tcp_client_tls(testing::test_pki().ca_text(), false), false);
    for (const auto& client : {h3, h2}) {
      const auto reached = rt_.run(open_one(client, open_target));
      EXPECT_FALSE(reached) << reached->display();
      const auto failed = rt_.run(open_one(client, refused));
      ASSERT_TRUE(failed);
      EXPECT_EQ(failed->kind(), TunnelErrorKind::UnexpectedStatus);
      EXPECT_EQ(failed->status(), 502);
    }
  }
}

// 64 streams at once on one session, each with its own data.
TEST_F(H3Tunnel, ManyConcurrentStreams) {
  NodeProcess node({"--map", map_flag()});
  auto client = make_client(rt_.executor(), node.addr());
  constexpr int STREAMS = 64;
  // The group's branches share its state: they run on one strand.
  auto ok = rt_.run(serialised([&]() -> asio::awaitable<int> {
    auto session = co_await client->connect();
    if (!session) throw std::runtime_error(session.error().display());
    auto ex = co_await asio::this_coro::executor;
    auto one = [s = *session](int i) -> asio::awaitable<bool> {
      auto stream = co_await s->open_stream(TargetAddr("echo.test", 443));
      if (!stream) co_return false;
      const std::string data = pattern(50000 + static_cast<std::size_t>(i) * 100, static_cast<unsigned>(i));
      co_return co_await round_trip(std::move(*stream), data, 4000) == data;
    };
    std::vector<decltype(asio::co_spawn(ex, one(0), asio::deferred))> ops;
    for (int i = 0; i < STREAMS; ++i) ops.push_back(asio::co_spawn(ex, one(i), asio::deferred));
    auto [order, errors, results] = co_await asio::experimental::make_parallel_group(std::move(ops))
                                        .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    int good = 0;
    for (std::size_t i = 0; i < results.size(); ++i) good += (!errors[i] && results[i]) ? 1 : 0;
    co_return good;
  }()));
  EXPECT_EQ(ok, STREAMS);
}

// A stream whose consumer does not read fills its own window only: another stream on the same
// connection carries more than a whole connection window meanwhile.
TEST_F(H3Tunnel, SlowConsumerDoesNotStallOtherStreams) {
  NodeProcess node({"--map", map_flag()});
  auto client = make_client(rt_.executor(), node.addr());
  rt_.run(
      [&]() -> asio::awaitable<void> {
        auto session = co_await client->connect();
        if (!session) throw std::runtime_error(session.error().display());
        auto stalled = co_await (*session)->open_stream(TargetAddr("echo.test", 443));
        if (!stalled) throw std::runtime_error(stalled.error().display());
        auto [stalled_send, stalled_recv] = std::move(*stalled).split();
        // Writes until backpressure holds it: the echo comes back and nobody reads it. How much
        // fits depends on the kernel's socket buffers, so it writes until told to stop.
        auto byte_at = [](std::size_t i) { return static_cast<char>((i * 131 + i / 65536) % 251); };
        std::atomic<std::size_t> sent{0};
        std::atomic<bool> stop{false};
        auto ex = co_await asio::this_coro::executor;
        auto writer = [&]() -> asio::awaitable<void> {
          std::string chunk(65536, '\0');
          while (!stop) {
            const std::size_t base = sent;
            for (std::size_t k = 0; k < chunk.size(); ++k) chunk[k] = byte_at(base + k);
            if (!co_await stalled_send->send(Bytes::copy(chunk))) co_return;
            sent += chunk.size();
          }
          co_await stalled_send->finish();
        };
        auto writing = Task::spawn(ex, writer);
        asio::steady_timer timer(ex);
        auto progress_within = [&](std::chrono::milliseconds d) -> asio::awaitable<bool> {
          const std::size_t before = sent;
          timer.expires_after(d);
          co_await timer.async_wait(asio::use_awaitable);
          co_return sent != before;
        };
        bool held = false;
        for (int i = 0; i < 200 && !held; ++i) held = !co_await progress_within(300ms);
        EXPECT_TRUE(held) << "the writer was never held";
        const std::size_t held_at = sent;
        // Meanwhile a second stream moves more than the 15 MiB connection window.
        auto other = co_await (*session)->open_stream(TargetAddr("echo.test", 443));
        if (!other) throw std::runtime_error(other.error().display());
        const std::string data = pattern(20 << 20, 8);
        auto got = co_await round_trip(std::move(*other), data, 65536);
        EXPECT_TRUE(got == data);
        EXPECT_EQ(sent, held_at);  // still held by backpressure
        // Reading the stalled stream now releases it, and every byte arrives in order.
        stop = true;
        std::size_t back = 0, wrong = 0;
        for (;;) {
          auto r = co_await stalled_recv->recv();
          if (!r) throw std::runtime_error(r.error().display());
          if (!*r) break;
          for (char c : (*r)->as_string_view()) wrong += c != byte_at(back++) ? 1 : 0;
        }
        co_await writing.join();
        EXPECT_EQ(back, sent.load());
        EXPECT_EQ(wrong, 0u);
      }(),
      120s);
}

// An IPv6 node cannot be reached from the IPv4 endpoint: the first step fails.
TEST_F(H3Tunnel, Ipv6NodeFailsAtConnect) {
  auto client = make_client(rt_.executor(), SocketAddr(asio::ip::make_address("::1"), 443), "::1");
  auto session = rt_.run(client->connect());
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().kind(), TunnelErrorKind::QuicConnect);
}

// The node closing the connection ends the driver once; later opens fail with H3Stream.
TEST_F(H3Tunnel, NodeCloseEndsTheSession) {
  testing::LogCapture logs("masque_core::client=debug");
  NodeProcess node({"--map", map_flag(), "--close-after", "0.5"});
  auto client = make_client(rt_.executor(), node.addr());
  auto result = rt_.run([&]() -> asio::awaitable<std::optional<TunnelError>> {
    auto session = co_await client->connect();
    if (!session) throw std::runtime_error(session.error().display());
    auto first = co_await (*session)->open_stream(TargetAddr("echo.test", 443));
    EXPECT_TRUE(first);
    // Waits for the close to arrive.
    EXPECT_TRUE(
        co_await testing::poll_until([&] { return logs->count_containing("h3 connection driver finished") > 0; }, 20s));
    auto later = co_await (*session)->open_stream(TargetAddr("echo.test", 443));
    if (later) co_return std::nullopt;
    co_return later.error();
  }());
  ASSERT_TRUE(result);
  EXPECT_EQ(result->kind(), TunnelErrorKind::H3Stream);
  EXPECT_TRUE(logs->contains(spdlog::level::debug, "h3 connection driver finished"));
  EXPECT_EQ(logs->count_containing("h3 connection driver finished"), 1u);
}

// Sends hand data over without waiting for the connection, so a stream that can take nothing
// more must still refuse the next send: after finish, and after the connection closed.
TEST_F(H3Tunnel, SendIsRefusedOnceTheStreamTakesNoMore) {
  testing::LogCapture logs("masque_core::client=debug");
  NodeProcess node({"--map", map_flag(), "--close-after", "1"});
  auto client = make_client(rt_.executor(), node.addr());
  rt_.run([&]() -> asio::awaitable<void> {
    auto session = co_await client->connect();
    if (!session) throw std::runtime_error(session.error().display());
    auto finished = co_await (*session)->open_stream(TargetAddr("echo.test", 443));
    auto open = co_await (*session)->open_stream(TargetAddr("echo.test", 443));
    if (!finished || !open) throw std::runtime_error("open failed");
    auto [fsend, frecv] = std::move(*finished).split();
    auto [osend, orecv] = std::move(*open).split();
    EXPECT_TRUE(co_await fsend->send(Bytes::copy(pattern(100000, 3))));
    EXPECT_TRUE(co_await fsend->finish());
    auto late = co_await fsend->send(Bytes::copy(std::string("late")));
    EXPECT_FALSE(late);
    if (!late) {
      EXPECT_EQ(late.error().display(), "http/3 stream error: send after finish");
    }

    EXPECT_TRUE(co_await osend->send(Bytes::copy(pattern(100000, 4))));
    EXPECT_TRUE(
        co_await testing::poll_until([&] { return logs->count_containing("h3 connection driver finished") > 0; }, 20s));
    // At most one send may still be taken before the closed stream is seen on the strand.
    Result<void> after_close;
    for (int i = 0; i < 2 && after_close; ++i) after_close = co_await osend->send(Bytes::copy(std::string("x")));
    EXPECT_FALSE(after_close);
    if (!after_close) {
      EXPECT_EQ(after_close.error().kind(), TunnelErrorKind::H3Stream);
    }
  }());
}

// Certificates: chain to the given CA, the server name (IP SAN for an address) and skip-verify.
TEST_F(H3Tunnel, CertificateVerification) {
  const auto& pki = testing::test_pki();
  struct Case {
    std::string name;
    std::string server_name;
    std::string ca_pem;  // empty: the test CA
    bool insecure;
    bool other_cert;  // the node presents a self-signed certificate for other.test
    bool ok;
  } cases[] = {
      {"ip san", "127.0.0.1", "", false, false, true},
      {"dns san", "node.test", "", false, false, true},
      {"unrelated ca", "127.0.0.1", testing::read_file(pki.other_pem), false, false, false},
      {"name mismatch", "wrong.test", "", false, false, false},
      {"ip mismatch", "127.0.0.2", "", false, false, false},
      {"self-signed refused", "127.0.0.1", "", false, true, false},
      {"skip-verify accepts anything", "127.0.0.1", "", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NodeProcess node({"--map", map_flag()}, c.other_cert);
    auto client = make_client(rt_.executor(), node.addr(), c.server_name, std::nullopt, false, c.insecure, c.ca_pem);
    auto session = rt_.run(client->connect());
    if (c.ok) {
      EXPECT_TRUE(session) << session.error().display();
    } else {
      ASSERT_FALSE(session);
      EXPECT_EQ(session.error().kind(), TunnelErrorKind::QuicConnection);
      EXPECT_NE(session.error().display().find("certificate"), std::string::npos) << session.error().display();
    }
  }
}

// The ClientHello the node receives offers exactly the profile's suites and groups, in order,
// TLS 1.3 only, ALPN h3, and no SNI for an address.
TEST_F(H3Tunnel, ClientHelloOffersTheProfile) {
  for (bool alternate : {false, true}) {
    SCOPED_TRACE(alternate);
    NodeProcess node({"--map", map_flag()});
    auto client = make_client(rt_.executor(), node.addr(), "127.0.0.1", std::nullopt, alternate);
    auto session = rt_.run(client->connect());
    ASSERT_TRUE(session) << session.error().display();
    auto hellos = node.records("client_hello");
    ASSERT_EQ(hellos.size(), 1u);
    std::vector<std::string> suites, groups;
    for (auto s : profile_cipher_suites(alternate)) suites.emplace_back(s);
    for (auto g : profile_kx_groups(alternate)) groups.emplace_back(g);
    EXPECT_EQ(hellos[0]["suites"].get<std::vector<std::string>>(), suites);
    EXPECT_EQ(hellos[0]["groups"].get<std::vector<std::string>>(), groups);
    EXPECT_EQ(hellos[0]["versions"].get<std::vector<std::string>>(), std::vector<std::string>{"TLS1.3"});
    EXPECT_EQ(hellos[0]["alpn"].get<std::vector<std::string>>(), std::vector<std::string>{"h3"});
    EXPECT_EQ(hellos[0]["sni"], "");
  }
}

// A node that misbehaves on one stream: the mapped error on that stream, the others go on.
TEST_F(H3Tunnel, BadInputFromTheNode) {
  struct Case {
    std::string fault;
    bool stream_ok;       // the faulty stream still echoes (what it must skip is skipped)
    std::string prefix;   // bytes the node puts before the echo
    bool others_survive;  // an HTTP/3 connection error takes every stream down
  } cases[] = {
      {"reset", false, "", true},
      {"bad-status", false, "", true},
      {"unknown-frames", true, "", true},
      {"empty-data", true, "", true},
      {"big-frame", true, std::string(1 << 20, 'x'), true},
      {"garbage", false, "", false},
  };
  std::vector<std::string> flags = {"--map", map_flag()};
  for (const auto& c : cases) {
    flags.push_back("--map");
    flags.push_back(c.fault + ".test:443=" + echo_.addr());
    flags.push_back("--h3-fault");
    flags.push_back(c.fault + ".test:443=" + c.fault);
  }
  NodeProcess node(flags);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    auto client = make_client(rt_.executor(), node.addr());
    rt_.run([&]() -> asio::awaitable<void> {
      auto session = co_await client->connect();
      if (!session) throw std::runtime_error(session.error().display());
      auto good = co_await (*session)->open_stream(TargetAddr("echo.test", 443));
      EXPECT_TRUE(good);
      const std::string data = pattern(100000, 3);
      auto bad = co_await (*session)->open_stream(TargetAddr(c.fault + ".test", 443));
      std::optional<TunnelError> err;
      if (!bad) {
        err = bad.error();
      } else {
        try {
          auto got = co_await round_trip(std::move(*bad), data);
          EXPECT_TRUE(got == c.prefix + data);
        } catch (const std::runtime_error& e) {
          err = TunnelError::h3_stream(e.what());
        }
      }
      if (c.stream_ok) {
        EXPECT_FALSE(err) << err->display();
      } else {
        EXPECT_TRUE(err);
        if (err) {
          EXPECT_EQ(err->kind(), TunnelErrorKind::H3Stream) << err->display();
        }
      }
      if (good && c.others_survive) {
        auto got = co_await round_trip(std::move(*good), data);
        EXPECT_TRUE(got == data);
      }
    }());
  }
}

// connect-udp over HTTP/3, the node serving both transports: UDP payloads travel in HTTP/3
// datagrams, the request carries the same fields as on HTTP/2, both profiles announce HTTP/3
// datagrams, and a flow that closes ends its stream at the node.
TEST_F(H3Tunnel, UdpFlowsTravelInHttp3Datagrams) {
  masque::testing::UdpEcho udp_echo(rt_.executor());
  for (bool alternate : {false, true}) {
    SCOPED_TRACE(alternate);
    NodeProcess node({"--map", "echo.test:53=" + udp_echo.addr(), "--h2-listen", "127.0.0.1:0", "--user", "alice",
                      "--password", "s3cret"});
    const ProxyCredential cred{"alice", "s3cret"};
    const auto authority = to_string(node.addr());
    auto h3 = make_client(rt_.executor(), node.addr(), "127.0.0.1", cred, alternate);
    rt_.run([&]() -> asio::awaitable<void> {
      auto session = co_await h3->connect();
      if (!session) throw std::runtime_error(session.error().display());
      auto carries = co_await (*session)->carries_udp();
      EXPECT_TRUE(carries && *carries);
      EXPECT_EQ((*session)->udp_authority(), authority);
      auto flow = co_await (*session)->open_udp(authority, "echo.test", 53);
      if (!flow) throw std::runtime_error(flow.error().display());
      for (std::size_t size : {std::size_t{1}, std::size_t{100}, std::size_t{1100}}) {
        const auto payload = pattern(size, static_cast<unsigned>(size));
        const auto bytes = Bytes::copy(payload);
        auto sent = co_await (*flow)->send(bytes.span());
        EXPECT_TRUE(sent) << sent.error().display();
        auto back = co_await with_timeout(5s, (*flow)->recv());
        EXPECT_TRUE(back && *back && **back) << size;
        if (back && *back && **back) {
          EXPECT_TRUE((**back)->as_string_view() == payload) << size;
        }
      }
      // Too large for the 1200-byte packets a path starts with: it crosses once the path has
      // been probed for larger ones, within a few round trips of the handshake. (The alternate
      // profile takes DATAGRAM frames of 1200 bytes at most.)
      if (alternate) co_return;
      const auto large = pattern(1350, 1350);
      bool crossed = false;
      for (int attempt = 0; attempt < 60 && !crossed; ++attempt) {
        auto sent = co_await (*flow)->send(Bytes::copy(large).span());
        EXPECT_TRUE(sent) << sent.error().display();
        auto back = co_await with_timeout(50ms, (*flow)->recv());
        crossed = back && *back && **back && (**back)->as_string_view() == large;
      }
      EXPECT_TRUE(crossed) << "a 1350-byte payload never came back";
    }());
    EXPECT_TRUE(testing::wait_until([&] { return node.records("end").size() == 1; })) << "the flow's stream ended";
    const auto end = node.records("end");
    if (!end.empty()) {
      EXPECT_EQ(end[0]["transport"], "h3");
      EXPECT_EQ(end[0]["protocol"], "connect-udp");
    }
    // The same request over HTTP/2, for the field lists to compare.
    auto h2 = make_h2_node_client(rt_.executor(), node.addr(), "127.0.0.1", cred,
                                  *tcp_client_tls(testing::test_pki().ca_text(), alternate), alternate);
    rt_.run([&]() -> asio::awaitable<void> {
      auto session = co_await h2->connect();
      if (!session) throw std::runtime_error(session.error().display());
      auto flow = co_await (*session)->open_udp(authority, "echo.test", 53);
      EXPECT_TRUE(flow) << flow.error().display();
    }());
    const auto connects = node.records("connect");
    ASSERT_EQ(connects.size(), 2u);
    EXPECT_EQ(connects[0]["transport"], "h3");
    EXPECT_EQ(connects[0]["headers"],
              nlohmann::json::array({{":method", "CONNECT"},
                                     {":protocol", "connect-udp"},
                                     {":scheme", "https"},
                                     {":authority", authority},
                                     {":path", "/masque/v1/echo.test/53/"},
                                     {"proxy-authorization", secret_digest(cred.basic_header_value())}}));
    EXPECT_EQ(connects[0]["never_indexed"], nlohmann::json::array({"proxy-authorization"}));
    EXPECT_EQ(connects[1]["transport"], "h2");
    EXPECT_EQ(connects[1]["headers"], connects[0]["headers"]);
    const auto settings = node.records("settings");
    ASSERT_EQ(settings.size(), 1u);
    EXPECT_NE(std::ranges::find(settings[0]["settings"], nlohmann::json::array({0x33, 1})),
              settings[0]["settings"].end())
        << settings[0].dump();
  }
}

// UDP payloads that come as DATAGRAM capsules on the request stream are taken too, and capsules
// of other types are skipped.
TEST_F(H3Tunnel, DatagramCapsulesOnTheStreamAreTaken) {
  masque::testing::UdpEcho udp_echo(rt_.executor());
  NodeProcess node({"--map", "echo.test:53=" + udp_echo.addr(), "--h3-fault", "echo.test:53=capsules"});
  auto client = make_client(rt_.executor(), node.addr());
  rt_.run([&]() -> asio::awaitable<void> {
    auto session = co_await client->connect();
    if (!session) throw std::runtime_error(session.error().display());
    auto flow = co_await (*session)->open_udp(to_string(node.addr()), "echo.test", 53);
    if (!flow) throw std::runtime_error(flow.error().display());
    for (int i = 0; i < 20; ++i) {
      const auto payload = pattern(static_cast<std::size_t>(50 * i + 1), static_cast<unsigned>(i));
      const auto bytes = Bytes::copy(payload);
      co_await (*flow)->send(bytes.span());
      auto back = co_await with_timeout(5s, (*flow)->recv());
      EXPECT_TRUE(back && *back && **back) << i;
      if (back && *back && **back) {
        EXPECT_TRUE((**back)->as_string_view() == payload) << i;
      }
    }
  }());
}

// A node whose SETTINGS offer no HTTP/3 datagrams: the session carries no UDP itself, an opening
// fails before any request, and the TCP streams are not touched.
TEST_F(H3Tunnel, NodeWithoutHttp3DatagramsOpensNoFlow) {
  NodeProcess node({"--map", map_flag(), "--h3-no-datagrams"});
  auto client = make_client(rt_.executor(), node.addr());
  rt_.run([&]() -> asio::awaitable<void> {
    auto session = co_await client->connect();
    if (!session) throw std::runtime_error(session.error().display());
    auto carries = co_await (*session)->carries_udp();
    EXPECT_TRUE(carries && !*carries);
    auto flow = co_await (*session)->open_udp(to_string(node.addr()), "echo.test", 53);
    EXPECT_FALSE(flow);
    if (!flow) {
      EXPECT_EQ(flow.error().display(), NO_H3_DATAGRAMS_TEXT);
    }
    auto stream = co_await (*session)->open_stream(TargetAddr("echo.test", 443));
    if (!stream) throw std::runtime_error(stream.error().display());
    EXPECT_TRUE(co_await round_trip(std::move(*stream), "still here") == "still here");
  }());
  const auto connects = node.records("connect");
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_EQ(connects[0]["headers"][0], nlohmann::json::array({":method", "CONNECT"}));
  EXPECT_EQ(connects[0].dump().find("connect-udp"), std::string::npos);
}

// On the program's workers a session lives on one of them, its home. Its streams work from the
// home, where the halves call the connection directly, and from another worker, through the
// connection's strand, over both transports, with and without padding.
TEST(TunnelOnWorkers, StreamsWorkFromTheHomeAndFromAnotherWorker) {
  testing::WorkerRuntime rt{2};
  EchoServer echo(rt.executor());
  NodeProcess node({"--map", std::string(ECHO_TARGET) + "=" + echo.addr(), "--h2-listen", "127.0.0.1:0"});
  std::vector<std::shared_ptr<TunnelSession>> sessions;
  for (auto h2 : {false, true}) {
    std::shared_ptr<TunnelSession> session;
    if (h2) {
      auto client = make_h2_node_client(rt.executor(), node.addr(), "127.0.0.1", std::nullopt,
                                        *tcp_client_tls(testing::test_pki().ca_text(), false), false);
      session = rt.run(client->connect()).value();
    } else {
      session = rt.run(make_client(rt.executor(), node.addr())->connect()).value();
    }
    for (std::size_t padding : {std::size_t{0}, std::size_t{1300}}) {
      for (bool from_home : {true, false}) {
        SCOPED_TRACE(::testing::Message()
                     << (h2 ? "h2" : "h3") << " padding " << padding << " from " << (from_home ? "home" : "elsewhere"));
        auto stream = rt.run(session->open_stream(TargetAddr("echo.test", 443))).value();
        auto* home = single_runner_context(stream.home());
        ASSERT_NE(home, nullptr);
        const auto ex =
            from_home == (home == &rt.workers().context(0)) ? rt.workers().executor(0) : rt.workers().executor(1);
        if (padding > 0) stream = pad_stream(std::move(stream), padding);
        const std::string data = pattern(200000, static_cast<unsigned>(padding + from_home));
        auto got = testing::run_blocking(ex, round_trip(std::move(stream), data));
        EXPECT_TRUE(got == data) << got.size();
      }
    }
  }
}

}  // namespace
}  // namespace masque::core::test

#endif  // MASQUE_NODE_BIN
