// masque-node under malformed client input: a raw QUIC client writes bad HTTP/3 on request
// streams; each such stream is reset with its HTTP/3 error, and the node keeps serving.
#include <gtest/gtest.h>

#include <map>

#include "h3_fixture.hpp"
#include "masque/testing/bytes.hpp"
#include "masque/internal/quic/quic_conn.hpp"
#include "masque/internal/quic/quic_tls.hpp"

// Needs the masque-node binary (built with the tools).
#ifdef MASQUE_NODE_BIN

namespace masque::core::test {
namespace {

using namespace std::chrono_literals;

// A client that writes raw bytes on its own bidirectional streams and records how the node
// ends them.
class RawApp final : public quic::StreamApp {
 public:
  explicit RawApp(const asio::any_io_executor& ex) : wake(ex) {}

  // One stream's pending output: the bytes, how many of them the connection has taken, and whether
  // the end of the stream is still owed.
  struct Out {
    std::vector<std::uint8_t> data;
    std::size_t sent = 0;
    bool fin = false;
  };
  // Keyed by stream id, so next_send serves the lowest id that has work first.
  std::map<std::int64_t, Out> out;
  std::map<std::int64_t, std::uint64_t> resets;
  // Must be set before the connection runs, because recv_stream_data dereferences it.
  quic::QuicConn* conn = nullptr;
  bool closed = false;
  WakeSignal wake;

  void handshake_completed() override {}
  int recv_stream_data(std::int64_t sid, std::span<const std::uint8_t> d, bool) override {
    // The bytes are dropped, but their credit goes back to both the stream and the connection;
    // otherwise a talkative node would run out of window.
    ngtcp2_conn_extend_max_stream_offset(conn->raw(), sid, d.size());
    ngtcp2_conn_extend_max_offset(conn->raw(), d.size());
    return 0;
  }
  int acked_stream_data(std::int64_t, std::uint64_t) override { return 0; }
  int stream_close(std::int64_t, std::uint64_t) override { return 0; }
  int stream_reset(std::int64_t sid, std::uint64_t code) override {
    // Keeps the error code of the reset and wakes the test coroutine, which counts the entries.
    resets[sid] = code;
    wake.wake();
    return 0;
  }
  int stream_stop_sending(std::int64_t, std::uint64_t) override { return 0; }
  int extend_max_stream_data(std::int64_t) override { return 0; }
  void extend_max_bidi_streams() override {}
  // Offers one stream at a time. The result is the number of buffers filled: 0 with a stream id
  // means only the FIN is left, 0 with sid at -1 means there is nothing to send.
  long next_send(std::int64_t& sid, bool& fin, ngtcp2_vec* vec, std::size_t) override {
    sid = -1;
    fin = false;
    for (auto& [id, o] : out) {
      if (o.sent < o.data.size() || o.fin) {
        sid = id;
        fin = o.fin;
        if (o.sent == o.data.size()) return 0;
        vec[0] = {o.data.data() + o.sent, o.data.size() - o.sent};
        return 1;
      }
    }
    return 0;
  }
  int data_written(std::int64_t sid, std::size_t len) override {
    // A write may take only part of the data. If 4 of 6 bytes go, sent becomes 4, fin stays set,
    // and next_send offers the last 2 bytes with the FIN again. Once sent reaches the size,
    // clearing fin keeps the stream from being offered forever.
    auto& o = out[sid];
    o.sent += len;
    if (o.sent == o.data.size()) o.fin = false;  // the FIN went with the last byte
    return 0;
  }
  void stream_blocked(std::int64_t) override {}
  // Nothing more can be written on this stream, so next_send must stop offering it.
  void stream_shut_wr(std::int64_t sid) override { out.erase(sid); }
  void connection_closed(const TunnelError&) override {
    // Lets the wait for resets end even if some streams were never reset.
    closed = true;
    wake.wake();
  }
};

using ::masque::testing::bytes;

TEST(H3NodeInput, BadRequestStreamsAreResetOneByOne) {
  // Each input is raw frame bytes: type, length, then payload. In the oversized HEADERS case the
  // four bytes 80 10 00 00 are a varint for 1048576, so the announced length alone exceeds the
  // limit, with one payload byte present. The frame cut short announces 16 bytes and carries one.
  struct Case {
    std::string name;
    std::vector<std::uint8_t> data;
    // The HTTP/3 or QPACK error code that the node's reset must carry.
    std::uint64_t code;
  } cases[] = {
      {"DATA before HEADERS", bytes({0x00, 0x03, 'a', 'b', 'c'}), 0x105},
      {"SETTINGS on a request stream", bytes({0x04, 0x00}), 0x105},
      {"HEADERS larger than the limit", bytes({0x01, 0x80, 0x10, 0x00, 0x00, 0x00}), 0x107},
      {"field section that is no QPACK", bytes({0x01, 0x03, 0xff, 0xff, 0xff}), 0x200},
      {"frame cut short by the end of the stream", bytes({0x01, 0x10, 0x00}), 0x106},
      {"end of stream before any HEADERS", bytes({0x21, 0x01, 0x00}), 0x10d},
  };
  testing::IoRuntime rt(2);
  EchoServer echo(rt.executor());
  NodeProcess node({"--map", "echo.test:443=" + echo.addr()});

  // The coroutine, the socket, the connection and the wake signal are all given this strand.
  // RawApp has no lock, so access to its maps has to stay on it.
  auto strand = asio::make_strand(rt.executor());
  auto tls = quic_client_tls(testing::test_pki().ca_text(), false);
  ASSERT_TRUE(tls);
  auto app = std::make_shared<RawApp>(strand);
  auto seen = rt.run(asio::co_spawn(
                         strand,
                         [&]() -> asio::awaitable<std::map<std::int64_t, std::uint64_t>> {
                           asio::ip::udp::socket s(strand, asio::ip::udp::v4());
                           s.bind({asio::ip::address_v4::any(), 0});
                           auto session = make_quic_client_session(*tls, {"h3"}, "127.0.0.1");
                           if (!session) throw std::runtime_error(session.error().display());
                           auto conn =
                               quic::QuicConn::start(strand, std::make_shared<quic::UdpEndpoint>(std::move(s)),
                                                     {node.addr().address(), node.addr().port()}, session->session,
                                                     session->owner, profile_quic_transport(false));
                           if (!conn) throw std::runtime_error(conn.error().display());
                           // Set before run below, which hands the app to the connection and so
                           // may lead to callbacks.
                           app->conn = conn->get();
                           (*conn)->run(app.get(), app);
                           // Streams are opened only after the handshake, when the node's stream
                           // limit is known.
                           if (auto r = co_await (*conn)->handshake(); !r)
                             throw std::runtime_error(r.error().display());
                           std::vector<std::int64_t> ids;
                           for (const auto& c : cases) {
                             std::int64_t sid = -1;
                             if (ngtcp2_conn_open_bidi_stream((*conn)->raw(), &sid, nullptr) != 0)
                               throw std::runtime_error("cannot open a stream");
                             // Every case asks for a FIN after its bytes; the last two depend on
                             // it, as their error is the early end itself.
                             app->out[sid] = {c.data, 0, true};
                             // Keeps the opening order, so ids[i] is the stream of cases[i].
                             ids.push_back(sid);
                           }
                           (*conn)->flush();
                           while (app->resets.size() < ids.size() && !app->closed) co_await app->wake.wait();
                           // Each error belongs to one request stream, so the connection has to
                           // outlive all of them.
                           EXPECT_FALSE(app->closed) << "a stream error closed the whole connection";
                           (*conn)->close(0x100, "done");
                           // Re-keys the codes from stream id to case index, because the ids are
                           // known only inside this coroutine.
                           std::map<std::int64_t, std::uint64_t> out;
                           for (std::size_t i = 0; i < ids.size(); ++i)
                             out[static_cast<std::int64_t>(i)] = app->resets[ids[i]];
                           co_return out;
                         },
                         asio::use_awaitable),
                     30s);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    // A stream that was not reset reads as 0 here, which matches none of the expected codes, so
    // the case fails under its own name.
    EXPECT_EQ(seen[static_cast<std::int64_t>(i)], cases[i].code);
  }

  // The node still serves a well-behaved client.
  auto client = make_client(rt.executor(), node.addr());
  // The lambda is called in place, and its closure lives until rt.run has returned the result, so
  // the captured references stay valid for the coroutine.
  auto got = rt.run([&]() -> asio::awaitable<std::string> {
    auto session = co_await client->connect();
    if (!session) throw std::runtime_error(session.error().display());
    // The name and port must equal the node's --map entry, which leads to the echo server.
    auto stream = co_await (*session)->open_stream(TargetAddr("echo.test", 443));
    if (!stream) throw std::runtime_error(stream.error().display());
    co_return co_await round_trip(std::move(*stream), "still here");
  }());
  EXPECT_EQ(got, "still here");
}

}  // namespace
}  // namespace masque::core::test

#endif  // MASQUE_NODE_BIN
