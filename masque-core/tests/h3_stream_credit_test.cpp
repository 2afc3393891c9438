// Stream credit over many short streams: the node grants 1000 concurrent streams; a client that
// opens several times as many, one after another, never waits for credit, nor sees it fall below
// half the grant although the node gives it back in batches, and once they have ended no stream
// is left open in ngtcp2 on either side: the client counts none, and the node, which gives
// credit back only for streams it has closed, has returned all of it.
#include <gtest/gtest.h>

#include "h3_client_conn.hpp"
#include "h3_fixture.hpp"
#include "masque/core/async.hpp"
#include "masque/internal/quic/quic_tls.hpp"

// Needs the masque-node binary (built with the tools).
#ifdef MASQUE_NODE_BIN

namespace masque::core::test {
namespace {

using namespace std::chrono_literals;

// The node's grant of concurrent bidirectional streams (masque-node's transport parameters).
constexpr std::uint64_t NODE_STREAM_GRANT = 1000;

TEST(H3StreamCredit, ManyShortStreamsLeaveNoneOpenOnEitherSide) {
  testing::IoRuntime rt(2);
  EchoServer echo(rt.executor());
  NodeProcess node({"--map", "echo.test:443=" + echo.addr()});
  auto strand = asio::make_strand(rt.executor());
  auto tls = quic_client_tls(testing::test_pki().ca_text(), false);
  ASSERT_TRUE(tls);
  constexpr int STREAMS = 2 * NODE_STREAM_GRANT + 500;

  rt.run(asio::co_spawn(
             strand,
             [&]() -> asio::awaitable<void> {
               asio::ip::udp::socket s(strand, asio::ip::udp::v4());
               s.bind({asio::ip::address_v4::any(), 0});
               auto session = make_quic_client_session(*tls, {"h3"}, "127.0.0.1");
               if (!session) throw std::runtime_error(session.error().display());
               auto quic = quic::QuicConn::start(strand, std::make_shared<quic::UdpEndpoint>(std::move(s)),
                                                 {node.addr().address(), node.addr().port()}, session->session,
                                                 session->owner, profile_quic_transport(false));
               if (!quic) throw std::runtime_error(quic.error().display());
               auto h3 = std::make_shared<H3Conn>(*quic);
               (*quic)->run(h3.get(), h3);
               if (auto r = co_await (*quic)->handshake(); !r) throw std::runtime_error(r.error().display());

               const std::string data(100, 'x');
               const std::vector<std::pair<std::string, std::string>> connect{
                   {":method", "CONNECT"}, {":scheme", "https"}, {":authority", "echo.test:443"}, {":path", "/"}};
               std::uint64_t least_left = NODE_STREAM_GRANT;
               for (int i = 0; i < STREAMS; ++i) {
                 least_left = std::min(least_left, ngtcp2_conn_get_streams_bidi_left((*quic)->raw()));
                 const auto start = std::chrono::steady_clock::now();
                 auto opening = h3->open(connect);
                 auto st = co_await with_timeout(2s, std::move(opening));
                 if (!st) {
                   throw std::runtime_error(
                       fmt::format("stream {} waited for credit: {} streams open here, credit left {}", i,
                                   (*quic)->open_bidi_streams(), ngtcp2_conn_get_streams_bidi_left((*quic)->raw())));
                 }
                 if (!*st) throw std::runtime_error(st->error().display());
                 auto sent = co_await h3->send(**st, Bytes::copy(std::string_view(data)));
                 EXPECT_TRUE(sent);
                 auto finished = co_await h3->finish(**st);
                 EXPECT_TRUE(finished);
                 std::size_t got = 0;
                 for (;;) {
                   auto chunks = co_await h3->recv(**st);
                   if (!chunks || chunks->empty()) break;
                   for (const auto& c : *chunks) got += c.size();
                 }
                 EXPECT_EQ(got, data.size()) << "stream " << i;
                 // What the halves do when the relay lets go of them.
                 h3->drop_send(**st);
                 h3->drop_recv(**st);
                 EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "stream " << i;
               }
               // The node gives owed credit back once half the grant is used, if not before.
               EXPECT_GE(least_left, NODE_STREAM_GRANT / 2 - 1);
               const bool settled = co_await testing::poll_until([&] {
                 return (*quic)->open_bidi_streams() == 0 &&
                        ngtcp2_conn_get_streams_bidi_left((*quic)->raw()) == NODE_STREAM_GRANT;
               });
               EXPECT_TRUE(settled) << (*quic)->open_bidi_streams() << " streams still open here, credit left "
                                    << ngtcp2_conn_get_streams_bidi_left((*quic)->raw()) << " of " << NODE_STREAM_GRANT;
               (*quic)->close(0x100, "done");
             },
             asio::use_awaitable),
         120s);
}

}  // namespace
}  // namespace masque::core::test

#endif  // MASQUE_NODE_BIN
