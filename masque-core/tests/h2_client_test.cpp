// The HTTP/2 tunnel client against an independent peer written with python3-h2
// (tests/peers/h2_peer.py): TLS name checks, connect-udp capsule framing across DATA chunks, and
// bad input from the node ending only the affected stream or flow.
#include "masque/core/h2_client.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "masque/core/async.hpp"

#include "masque/testing/io.hpp"
#include "masque/testing/process.hpp"

namespace masque::core {
namespace {

using masque::testing::ChildProcess;
using masque::testing::IoRuntime;
using masque::testing::LogCapture;
using masque::testing::test_pki;

constexpr const char* PYTHON = "/usr/bin/python3";

// One running peer; the test is skipped when it cannot start.
class Peer {
 public:
  // Leaves `port_` empty when the interpreter does not exist or cannot import h2, which the exit
  // status of a one-line import shows. Otherwise it starts the peer and takes the port from its
  // listening report. `extra` holds further peer options and goes after the certificate arguments.
  explicit Peer(std::vector<std::string> extra = {}) {
    if (!std::filesystem::exists(PYTHON) ||
        std::system((std::string(PYTHON) + " -c 'import h2' >/dev/null 2>&1").c_str()) != 0) {
      return;
    }
    std::vector<std::string> args{OLVEX_H2_PEER, "--cert", test_pki().node_pem.string(), "--key",
                                  test_pki().node_key.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    proc_ = std::make_unique<ChildProcess>(PYTHON, args);
    port_ = proc_->wait_listening("h2");
  }
  bool up() const { return port_.has_value(); }
  // Valid only once up() has returned true, since it reads the optional unchecked.
  std::uint16_t port() const { return *port_; }

 private:
  std::unique_ptr<ChildProcess> proc_;
  std::optional<std::uint16_t> port_;
};

#ifdef _WIN32
// Under Wine there is no Linux python3 to run the peer.
#define REQUIRE_PEER(peer) \
  if (!(peer).up()) GTEST_SKIP() << "the python3-h2 peer does not run in this build"
#else
// Here a peer that did not start fails the test instead of skipping it. ASSERT_TRUE returns from
// the enclosing function, so the macro belongs directly in a test body, not in a coroutine.
#define REQUIRE_PEER(peer) ASSERT_TRUE((peer).up()) << "the python3-h2 peer did not start"
#endif

SocketAddr loopback(std::uint16_t port) { return {asio::ip::make_address("127.0.0.1"), port}; }

// The connection goes to loopback whatever `server_name` says, so the name affects TLS and not the
// address dialled. `alternate` is given to both the TLS setup and the client, which keeps the two
// on the same profile. The TLS result is dereferenced unchecked, on the assumption that the test
// CA loads.
std::shared_ptr<NodeClient> make_client(IoRuntime& rt, std::uint16_t port, std::string server_name = "127.0.0.1",
                                        bool skip_verify = false, bool alternate = false) {
  auto tls = skip_verify ? tcp_client_tls_insecure(alternate) : *tcp_client_tls(test_pki().ca_text(), alternate);
  return make_h2_node_client(rt.executor(), loopback(port), std::move(server_name), std::nullopt, tls, alternate);
}

Bytes text(std::string_view s) { return Bytes::copy(s); }

std::string str(const Bytes& b) { return std::string(b.as_string_view()); }

TEST(H2Tunnel, ServerNameAndCertificateChecks) {
  Peer peer;
  REQUIRE_PEER(peer);
  IoRuntime rt;
  struct Case {
    std::string name;
    bool skip_verify;
    std::string error;  // empty: connects
  } cases[] = {
      {"127.0.0.1", false, ""},
      {"node.test", false, ""},
      {"bad name", false, "invalid target address: bad server name: invalid dns name"},
      {"other.test", false, "io error: certificate verify failed"},
      {"127.0.0.2", false, "io error: certificate verify failed"},
      {"other.test", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = make_client(rt, peer.port(), c.name, c.skip_verify);
    auto session = rt.run(client->connect());
    if (c.error.empty()) {
      // gtest evaluates the streamed message only on failure, so error() is not called on a
      // session that connected.
      ASSERT_TRUE(session) << session.error().display();
      EXPECT_EQ((*session)->transport(), Transport::H2);
    } else {
      ASSERT_FALSE(session);
      // Only the start is compared, as more detail may follow the common prefix.
      EXPECT_TRUE(session.error().display().starts_with(c.error)) << session.error().display();
    }
  }
}

// HTTP/2 over TLS is agreed through ALPN. When the handshake ends without that agreement,
// connect() must return an error and not go on to speak HTTP/2.
TEST(H2Tunnel, NodeThatAgreesToNoHttp2IsRefused) {
  Peer peer({"--no-alpn"});
  REQUIRE_PEER(peer);
  IoRuntime rt;
  auto session = rt.run(make_client(rt, peer.port())->connect());
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().display(),
            "h2 handshake: the node agreed to no application protocol instead of HTTP/2 in TLS (ALPN)");
}

// The target host selects what the peer does, so each mode name is passed to open_udp as the host.
// All cases share one session, so damage done by an earlier case would show in a later one.
TEST(H2Tunnel, UdpFlowCutsCapsulesAcrossDataChunks) {
  Peer peer;
  REQUIRE_PEER(peer);
  IoRuntime rt;
  // Must be in place before the flows open, because the check at the end looks for a debug line
  // logged by one of them.
  LogCapture logs("masque_core::h2tun=debug");
  auto session = *rt.run(make_client(rt, peer.port())->connect());
  struct Case {
    std::string mode;
    std::vector<std::string> payloads;  // received before the outcome
    std::string error;                  // empty: the flow ends cleanly
  } cases[] = {
      {"two-in-one", {"one", "two"}, ""},
      {"split3", {"split"}, ""},
      {"half-end", {"complete"}, ""},
      {"other-type", {}, "expected DATAGRAM capsule, got type 0x2"},
      {"context-1", {}, "datagram: non-zero context id 1"},
      {"oversized", {}, "udp capsule recv: capsule exceeds the largest UDP payload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // Coroutine bodies use EXPECT and an explicit co_return, since the ASSERT macros expand to a
    // plain return, which a coroutine does not allow.
    auto body = [&]() -> asio::awaitable<void> {
      auto flow = co_await session->open_udp("node.test:443", c.mode, 53);
      EXPECT_TRUE(flow) << flow.error().display();
      if (!flow) co_return;
      for (const auto& want : c.payloads) {
        // recv() has three outcomes: an error, an empty optional for a clean end, or bytes. Hence
        // the double check before the value is read.
        auto got = co_await (*flow)->recv();
        EXPECT_TRUE(got && *got) << (got ? "end" : got.error().display());
        if (got && *got) {
          EXPECT_EQ(str(**got), want);
        }
      }
      // One more read is made only where an outcome is expected: the error modes, which yield no
      // payload, and "half-end", which must deliver "complete" and then end cleanly. The other
      // modes stop after their payloads.
      if (c.payloads.empty() || c.mode == "half-end") {
        auto last = co_await (*flow)->recv();
        if (c.error.empty()) {
          EXPECT_TRUE(last && !*last) << "expected the end of the flow";
        } else {
          EXPECT_FALSE(last);
          if (!last) {
            EXPECT_EQ(last.error().display(), c.error);
          }
        }
      }
    };
    rt.run(body());
    // Only the flow ended: the session still carries an echo flow.
    auto echo = [&]() -> asio::awaitable<void> {
      auto flow = co_await session->open_udp("node.test:443", "echo", 7);
      EXPECT_TRUE(flow);
      if (!flow) co_return;
      EXPECT_TRUE(co_await (*flow)->send(text("ping")));
      auto got = co_await (*flow)->recv();
      EXPECT_TRUE(got && *got && str(**got) == "ping");
    };
    rt.run(echo());
  }
  EXPECT_TRUE(logs->contains(spdlog::level::debug, "connect-udp stream open to split3:53"));
}

// The two opens fail for different reasons. The first carries the node's HTTP status in the error,
// with its own kind; the second is refused over the target text, whose space is the 0x20 in the
// message.
TEST(H2Tunnel, UdpFlowStatusAndPath) {
  Peer peer;
  REQUIRE_PEER(peer);
  IoRuntime rt;
  auto session = *rt.run(make_client(rt, peer.port())->connect());
  auto r = rt.run(session->open_udp("node.test:443", "status-404", 53));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), TunnelErrorKind::UnexpectedStatus);
  EXPECT_EQ(r.error().status(), 404);
  auto bad = rt.run(session->open_udp("node.test:443", "a b", 53));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "invalid target address: a b:53: invalid character 0x20 in host");
}

// Extended CONNECT may be used only after the peer has announced it in its SETTINGS. Without that,
// open_udp must fail, while an ordinary CONNECT on the same session still opens.
TEST(H2Tunnel, NodeWithoutExtendedConnectRefusesUdp) {
  Peer peer({"--no-extended-connect"});
  REQUIRE_PEER(peer);
  IoRuntime rt;
  auto session = *rt.run(make_client(rt, peer.port())->connect());
  auto r = rt.run(session->open_udp("node.test:443", "echo", 53));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().display().starts_with("h2 send_request: ")) << r.error().display();
  // CONNECT streams are unaffected.
  auto open = [&]() -> asio::awaitable<bool> {
    co_return (co_await session->open_stream(TargetAddr("echo", 1))).has_value();
  };
  EXPECT_TRUE(rt.run(open()));
}

// A node ignoring the client's flow-control window is stopped by the library: the stream (or
// connection) ends with an error, nothing crashes, nothing grows.
TEST(H2Tunnel, DataBeyondTheWindowIsAProtocolError) {
  Peer peer;
  REQUIRE_PEER(peer);
  IoRuntime rt;
  // The alternate profile's 128 KiB stream window is far below what the peer sends.
  auto session = *rt.run(make_client(rt, peer.port(), "127.0.0.1", false, true)->connect());
  // Returns how the flooded stream ended as text, so that failed opens, a clean end and an error
  // are all told apart by the one check after the run.
  auto body = [&]() -> asio::awaitable<std::string> {
    auto flood = co_await session->open_stream(TargetAddr("flood", 1));
    auto echo = co_await session->open_stream(TargetAddr("echo", 1));
    if (!flood || !echo) co_return "open failed";
    auto [ftx, frx] = std::move(*flood).split();
    auto [etx, erx] = std::move(*echo).split();
    // Nothing is read from the flooded stream until the echo, sent after the flood on the same
    // connection, has come back (or the connection has failed): by then the library has seen
    // every flood frame against a window that nobody reopened.
    (void)co_await ftx->send(text("go"));
    (void)co_await etx->send(text("sync"));
    (void)co_await erx->recv();
    // Data that arrived within the window may be delivered before the error, so the loop reads on
    // until the stream ends. A clean end returns a text with the byte count, which fails the
    // prefix check below.
    std::size_t received = 0;
    for (;;) {
      auto r = co_await frx->recv();
      if (!r) co_return r.error().display();
      if (!*r) co_return fmt::format("clean end after {} bytes", received);
      received += (*r)->size();
    }
  };
  const auto outcome = rt.run(body());
  EXPECT_TRUE(outcome.starts_with("h2 recv_data: ")) << outcome;
}

// The node misbehaving on one stream: the stream ends with the mapped error, and only when the
// whole connection is gone do other streams fail.
TEST(H2Tunnel, BadInputOnStreamsEndsOnlyWhatItHits) {
  Peer peer;
  REQUIRE_PEER(peer);
  IoRuntime rt;
  struct Case {
    std::string mode;
    std::string recv_error;
    std::string send_error;
    // False where the failure takes the whole connection, so the second stream must get nothing
    // back either.
    bool connection_survives;
  } cases[] = {
      {"rst", "h2 recv_data: stream reset: INTERNAL_ERROR", "h2 capacity: stream reset: INTERNAL_ERROR", true},
      {"goaway", "h2 recv_data: GOAWAY received: PROTOCOL_ERROR", "h2 capacity: GOAWAY received: PROTOCOL_ERROR",
       false},
      {"close", "h2 recv_data: connection closed by the node", "h2 capacity: connection closed by the node", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // A fresh capture for each case, so that the driver's closing line is counted for this
    // connection alone.
    LogCapture logs("masque_core::h2tun=debug");
    // Each case needs its own session, because "goaway" and "close" leave theirs unusable.
    auto session = *rt.run(make_client(rt, peer.port())->connect());
    auto body = [&]() -> asio::awaitable<void> {
      // Both streams are opened before the trigger, so the untouched one is already running on the
      // same connection when the other fails.
      auto other = co_await session->open_stream(TargetAddr("echo", 1));
      auto victim = co_await session->open_stream(TargetAddr(c.mode, 1));
      EXPECT_TRUE(other && victim);
      if (!other || !victim) co_return;
      auto [vs, vr] = std::move(*victim).split();
      auto [os, orecv] = std::move(*other).split();
      EXPECT_TRUE(co_await vs->send(text("trigger")));
      auto r = co_await vr->recv();
      EXPECT_FALSE(r);
      if (!r) {
        EXPECT_EQ(r.error().display(), c.recv_error);
      }
      // Sent only after recv() has reported the failure, so the client already knows of it. An
      // earlier send could still be accepted. Both errors name the same cause and differ in the
      // operation put before it.
      auto late = co_await vs->send(text("more"));
      EXPECT_FALSE(late);
      if (!late) {
        EXPECT_EQ(late.error().display(), c.send_error);
      }
      auto sent = co_await os->send(text("still here"));
      if (c.connection_survives) {
        EXPECT_TRUE(sent);
        auto echo = co_await orecv->recv();
        EXPECT_TRUE(echo && *echo && str(**echo) == "still here");
      } else {
        // The result of the send is not checked here, as it may have been queued. What counts is
        // that no data comes back, whether recv() ends with an error or a clean end.
        auto echo = co_await orecv->recv();
        EXPECT_FALSE(echo && *echo);
      }
    };
    rt.run(body());
    if (!c.connection_survives) {
      // Exactly one line, although two streams were open when the connection ended.
      EXPECT_EQ(logs->count_containing("h2 connection driver finished: "), 1u);
    }
  }
}

TEST(H2Tunnel, StreamHalvesSendReceiveFinish) {
  Peer peer;
  REQUIRE_PEER(peer);
  IoRuntime rt;
  {
    auto session = *rt.run(make_client(rt, peer.port())->connect());
    auto body = [&]() -> asio::awaitable<void> {
      auto stream = co_await session->open_stream(TargetAddr("echo", 1));
      EXPECT_TRUE(stream);
      if (!stream) co_return;
      auto [tx, rx] = std::move(*stream).split();
      // An empty send succeeds, but must not reach the receiver as an empty chunk; the read loop
      // below checks that.
      EXPECT_TRUE(co_await tx->send(Bytes()));
      std::string sent;
      for (int i = 0; i < 50; ++i) {
        // Sizes run from 10000 to 10049, 501225 bytes in all, and the letter changes with each
        // chunk, so lost or reordered chunks alter the final comparison.
        auto chunk = std::string(10000 + i, static_cast<char>('a' + i % 26));
        sent += chunk;
        EXPECT_TRUE(co_await tx->send(text(chunk)));
      }
      // Closes the sending half only. Later sends must fail, while the receiving half still
      // delivers the whole echo.
      EXPECT_TRUE(co_await tx->finish());
      auto again = co_await tx->send(text("late"));
      EXPECT_FALSE(again);
      if (!again) {
        EXPECT_EQ(again.error().display(), "h2 stream closed");
      }
      std::string got;
      for (;;) {
        auto r = co_await rx->recv();
        EXPECT_TRUE(r);
        // An empty optional is the clean end that follows finish(). An error also leaves the loop,
        // after being recorded by the check above.
        if (!r || !*r) break;
        EXPECT_FALSE((*r)->empty());
        got += str(**r);
      }
      EXPECT_EQ(got, sent);
    };
    rt.run(body());
  }
}

}  // namespace
}  // namespace masque::core

namespace masque::core {
namespace {

// Interop: the independent python3-h2 peer accepts our extended CONNECT and echoes DATAGRAM
// capsules, including ones larger than one DATA frame and an empty payload.
TEST(H2Interop, ConnectUdpEchoWithPythonH2Peer) {
  Peer peer;
  REQUIRE_PEER(peer);
  IoRuntime rt;
  auto session = *rt.run(make_client(rt, peer.port(), "node.test")->connect());
  auto body = [&]() -> asio::awaitable<void> {
    auto flow = co_await session->open_udp("node.test:443", "echo", 443);
    EXPECT_TRUE(flow) << flow.error().display();
    if (!flow) co_return;
    // 40000 and 65535 exceed HTTP/2's default frame size of 16384, so their capsules span several
    // DATA frames. 65535 is also the largest 16-bit length.
    for (std::size_t size : {1u, 0u, 1200u, 40000u, 65535u}) {
      std::string payload(size, '\0');
      // The size shifts the pattern, so an echo of another payload would not match: the first byte
      // is 176 for size 1200 and 64 for size 40000, each taken modulo 256.
      for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<char>(i * 7 + size);
      EXPECT_TRUE(co_await (*flow)->send(text(payload)));
      auto got = co_await (*flow)->recv();
      // For size 0 the optional must be set and hold zero bytes; an empty optional would mean that
      // the flow had ended.
      EXPECT_TRUE(got && *got && str(**got) == payload) << size;
    }
  };
  rt.run(body());
}

}  // namespace
}  // namespace masque::core

namespace masque::core {
namespace {

// Every wait gives way to the caller's time limit and leaves the session usable.
TEST(H2Tunnel, WaitsHonourCancellation) {
  Peer peer;
  REQUIRE_PEER(peer);
  IoRuntime rt;
  using namespace std::chrono_literals;
  // A listener that accepts and never answers: the TLS handshake waits until the limit.
  asio::ip::tcp::acceptor silent(rt.executor(), {asio::ip::make_address("127.0.0.1"), 0});
  // The system completes TCP connections from the listen backlog with no accept call here, so the
  // client gets past TCP and waits for a TLS reply.
  auto stuck = make_client(rt, silent.local_endpoint().port());
  auto timed_connect = [&]() -> asio::awaitable<bool> {
    auto r = co_await with_timeout(200ms, stuck->connect());
    // No value means that the time limit ended the wait, so true is the expected result.
    co_return !r.has_value();
  };
  EXPECT_TRUE(rt.run(timed_connect()));

  auto session = *rt.run(make_client(rt, peer.port())->connect());
  auto body = [&]() -> asio::awaitable<void> {
    auto stream = co_await session->open_stream(TargetAddr("echo", 1));
    EXPECT_TRUE(stream);
    if (!stream) co_return;
    auto [tx, rx] = std::move(*stream).split();
    // The peer has nothing to echo yet, so this read can only run into the limit. The same stream
    // is then used again, which proves that the abandoned read neither closed it nor swallowed the
    // data that came later.
    auto idle = co_await with_timeout(100ms, rx->recv());
    EXPECT_FALSE(idle.has_value()) << "recv returned without data";
    EXPECT_TRUE(co_await tx->send(text("after the timeout")));
    auto got = co_await rx->recv();
    EXPECT_TRUE(got && *got && str(**got) == "after the timeout");
    auto flow = co_await session->open_udp("node.test:443", "echo", 9);
    EXPECT_TRUE(flow);
    if (!flow) co_return;
    // The same check for a UDP flow: the cancelled recv() must leave the flow able to send and to
    // receive the next datagram.
    auto quiet = co_await with_timeout(100ms, (*flow)->recv());
    EXPECT_FALSE(quiet.has_value());
    EXPECT_TRUE(co_await (*flow)->send(text("udp")));
    auto echoed = co_await (*flow)->recv();
    EXPECT_TRUE(echoed && *echoed && str(**echoed) == "udp");
  };
  rt.run(body());
}

}  // namespace
}  // namespace masque::core
