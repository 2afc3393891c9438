// The batched TLS stream against Asio's own ssl::stream as the peer: bytes intact across record
// and batch boundaries, and in reads shorter than a record, with reads and writes in flight
// together; and the ends of a connection reported as Asio reports them.
#include "masque/core/tls_stream.hpp"

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <boost/asio/ssl.hpp>

#include "masque/core/async.hpp"
#include "masque/core/tls.hpp"
#include "masque/testing/io.hpp"
#include "masque/testing/process.hpp"

namespace masque::core {
namespace {

using asio::ip::tcp;
using masque::testing::IoRuntime;
using masque::testing::test_pki;
using PeerStream = asio::ssl::stream<tcp::socket>;

// Test byte for stream offset i. i * 131 alone repeats every 256 bytes; the xor with i >> 9
// changes the pattern every 512, so byte_at(0) is 0 but byte_at(512) is 1. A lost or swapped
// 16384-byte record thus shows up as mismatches.
std::uint8_t byte_at(std::size_t i) { return static_cast<std::uint8_t>((i * 131) ^ (i >> 9)); }

// A loopback TLS server with the node's certificate; `serve` gets each accepted, handshaken stream.
struct Peer {
  // Port 0 lets the system pick a free port, which the tests read back from
  // acceptor.local_endpoint(). The socket listens from construction on, so a client may connect
  // before accept() runs.
  explicit Peer(IoRuntime& rt)
      : ctx(asio::ssl::context::tls_server), acceptor(rt.ctx(), {asio::ip::make_address("127.0.0.1"), 0}) {
    ctx.use_certificate_chain_file(test_pki().node_pem.string());
    ctx.use_private_key_file(test_pki().node_key.string(), asio::ssl::context::pem);
  }
  // A failed accept or handshake throws, because use_awaitable turns error codes into exceptions.
  asio::awaitable<std::unique_ptr<PeerStream>> accept() {
    auto s = co_await acceptor.async_accept(asio::use_awaitable);
    auto stream = std::make_unique<PeerStream>(std::move(s), ctx);
    co_await stream->async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
    co_return stream;
  }
  asio::ssl::context ctx;
  tcp::acceptor acceptor;
};

// The stream takes the executor of the calling coroutine, so a caller running on a strand gets a
// stream bound to that strand. A handshake error comes back as a value and is rethrown here, so
// callers only see a finished stream or an exception.
asio::awaitable<std::unique_ptr<TlsStream>> connect(asio::ssl::context& client_ctx, const tcp::endpoint& at) {
  auto tls = std::make_unique<TlsStream>(co_await asio::this_coro::executor, client_ctx);
  co_await tls->socket().async_connect(at, asio::use_awaitable);
  // Has to come before the handshake, which is when the certificate's name is checked. The name is
  // needed because the connection goes to a bare loopback address.
  EXPECT_EQ(SSL_set1_host(tls->native_handle(), "node.test"), 1);
  const auto ec = co_await tls->handshake(asio::ssl::stream_base::client);
  if (ec) throw boost::system::system_error(ec);
  co_return tls;
}

TEST(TlsStream, BulkBothWaysWithReadsAndWritesInFlightTogether) {
  IoRuntime rt;
  Peer peer(rt);
  auto client_ctx = *tcp_client_tls(test_pki().ca_text(), false);
  constexpr std::size_t TOTAL = 6 * 1024 * 1024;

  // The peer echoes whatever it reads.
  auto echo = [](Peer& p) -> asio::awaitable<void> {
    auto s = co_await p.accept();
    std::vector<std::uint8_t> buf(40000);
    for (;;) {
      auto [ec, n] = co_await s->async_read_some(asio::buffer(buf), use_nothrow);
      if (ec) co_return;
      co_await asio::async_write(*s, asio::buffer(buf.data(), n), asio::use_awaitable);
    }
  };
  asio::co_spawn(rt.ctx(), echo(peer), asio::detached);

  auto run = [](asio::ssl::context& cctx, tcp::endpoint at) -> asio::awaitable<std::size_t> {
    auto tls = co_await connect(cctx, at);
    // Writes of many sizes, from one byte to several records, while the reader runs.
    auto writer = [](TlsStream& t) -> asio::awaitable<void> {
      std::vector<std::uint8_t> data(TOTAL);
      for (std::size_t i = 0; i < TOTAL; ++i) data[i] = byte_at(i);
      std::size_t off = 0;
      for (std::size_t k = 0; off < TOTAL; ++k) {
        const std::size_t n =
            std::min<std::size_t>(TOTAL - off, std::array<std::size_t, 5>{1, 1300, 16384, 70001, 300000}[k % 5]);
        const auto ec = co_await t.write(std::span(data).subspan(off, n));
        if (ec) throw boost::system::system_error(ec);
        off += n;
      }
    };
    auto reader = [](TlsStream& t) -> asio::awaitable<std::size_t> {
      std::size_t got = 0, wrong = 0;
      std::vector<std::uint8_t> buf(100000);
      // Reads shorter than a record leave part of it inside OpenSSL, often with the socket
      // drained: that part must come out without more bytes arriving.
      for (std::size_t k = 0; got < TOTAL; ++k) {
        const std::size_t want = std::array<std::size_t, 4>{buf.size(), 1, 7, 1300}[k % 4];
        auto [ec, n] = co_await t.read_some(std::span(buf).first(want));
        if (ec) throw boost::system::system_error(ec);
        for (std::size_t i = 0; i < n; ++i) wrong += buf[i] != byte_at(got + i);
        got += n;
      }
      co_return wrong;
    };
    using namespace asio::experimental::awaitable_operators;
    const std::size_t wrong = co_await serialised(writer(*tls) && reader(*tls));
    tls->close();
    co_return wrong;
  };
  // Reader and writer share the stream, so they share a strand.
  auto on_strand = [&]() -> asio::awaitable<std::size_t> {
    auto strand = asio::make_strand(rt.executor());
    co_return co_await asio::co_spawn(strand, run(*client_ctx, peer.acceptor.local_endpoint()), asio::use_awaitable);
  };
  EXPECT_EQ(rt.run(on_strand()), 0u);
}

// write_now() hands the socket what it takes and keeps the rest: once a peer that does not read
// has filled the socket, the next write() sends what was kept before its own bytes, in order.
TEST(TlsStream, WriteNowKeepsWhatTheSocketRefusesForTheNextWrite) {
  IoRuntime rt;
  Peer peer(rt);
  auto client_ctx = *tcp_client_tls(test_pki().ca_text(), false);
  constexpr std::size_t PIECE = 1300;
  constexpr std::size_t TAIL = 70001;

  auto run = [&](tcp::endpoint at) -> asio::awaitable<std::size_t> {
    using namespace asio::experimental::awaitable_operators;
    auto [tls, server] = co_await (connect(*client_ctx, at) && peer.accept());
    std::size_t off = 0;
    auto piece = [&](std::size_t n) {
      std::vector<std::uint8_t> data(n);
      for (std::size_t i = 0; i < n; ++i) data[i] = byte_at(off + i);
      off += n;
      return data;
    };
    // Small writes go out at once until the socket is full; at most 64 MiB, in case it never is.
    for (;;) {
      auto [ec, all_sent] = tls->write_now(piece(PIECE));
      EXPECT_FALSE(ec) << ec.message();
      if (!all_sent || off > (std::size_t{64} << 20)) break;
      EXPECT_FALSE(tls->output_pending());
    }
    EXPECT_TRUE(tls->output_pending());
    EXPECT_LT(off, std::size_t{64} << 20);
    const auto sent = off;
    // The peer reads everything while a write adds more behind what was kept.
    auto reader = [&]() -> asio::awaitable<std::size_t> {
      std::size_t got = 0, wrong = 0;
      std::vector<std::uint8_t> buf(100000);
      while (got < sent + TAIL) {
        auto n = co_await server->async_read_some(asio::buffer(buf), asio::use_awaitable);
        for (std::size_t i = 0; i < n; ++i) wrong += buf[i] != byte_at(got + i);
        got += n;
      }
      co_return wrong;
    };
    auto writer = [&]() -> asio::awaitable<void> {
      const auto ec = co_await tls->write(piece(TAIL));
      EXPECT_FALSE(ec) << ec.message();
      EXPECT_FALSE(tls->output_pending());
    };
    const std::size_t wrong = co_await serialised(reader() && writer());
    tls->close();
    co_return wrong;
  };
  EXPECT_EQ(rt.run(run(peer.acceptor.local_endpoint())), 0u);
}

TEST(TlsStream, EndsOfTheConnection) {
  struct Case {
    const char* name;
    bool close_notify;
    SystemError expected;
  };
  const Case cases[] = {
      {"close_notify after the last bytes", true, asio::error::eof},
      {"socket closed without close_notify", false, asio::ssl::error::stream_truncated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IoRuntime rt;
    Peer peer(rt);
    auto client_ctx = *tcp_client_tls(test_pki().ca_text(), false);
    auto serve = [](Peer& p, bool notify) -> asio::awaitable<void> {
      auto s = co_await p.accept();
      co_await asio::async_write(*s, asio::buffer(std::string_view("last words")), asio::use_awaitable);
      if (notify) {
        co_await s->async_shutdown(use_nothrow);
      }
      SystemError ignored;
      s->lowest_layer().close(ignored);
    };
    asio::co_spawn(rt.ctx(), serve(peer, c.close_notify), asio::detached);
    auto run = [](asio::ssl::context& cctx, tcp::endpoint at) -> asio::awaitable<std::pair<std::string, SystemError>> {
      auto tls = co_await connect(cctx, at);
      std::string text;
      // Shorter than the record: the rest waits inside OpenSSL while the end is already coming.
      std::array<std::uint8_t, 3> buf;
      for (;;) {
        auto [ec, n] = co_await tls->read_some(buf);
        if (ec) co_return std::pair{text, ec};
        text.append(reinterpret_cast<const char*>(buf.data()), n);
      }
    };
    const auto [text, ec] = rt.run(run(*client_ctx, peer.acceptor.local_endpoint()));
    EXPECT_EQ(text, "last words");
    EXPECT_EQ(ec, c.expected) << ec.message();
  }
}

TEST(TlsStream, HandshakeErrorsAreOpenSslErrors) {
  IoRuntime rt;
  Peer peer(rt);
  // Trusts only its own CA, which did not sign the node's certificate.
  auto client_ctx = *tcp_client_tls(masque::testing::read_file(test_pki().other_pem), false);
  auto serve = [](Peer& p) -> asio::awaitable<void> {
    // The server's handshake fails as well once the client rejects the certificate, so its
    // exception is expected.
    try {
      co_await p.accept();
    } catch (const boost::system::system_error&) {
    }
  };
  asio::co_spawn(rt.ctx(), serve(peer), asio::detached);
  auto run = [](asio::ssl::context& cctx, tcp::endpoint at) -> asio::awaitable<SystemError> {
    // Does not use connect(), which would throw the handshake error; here the code itself is the
    // result under test.
    TlsStream tls(co_await asio::this_coro::executor, cctx);
    co_await tls.socket().async_connect(at, asio::use_awaitable);
    co_return co_await tls.handshake(asio::ssl::stream_base::client);
  };
  const auto ec = rt.run(run(*client_ctx, peer.acceptor.local_endpoint()));
  EXPECT_EQ(ec.category(), asio::error::get_ssl_category());
  EXPECT_NE(ec.message().find("certificate verify failed"), std::string::npos) << ec.message();
}

}  // namespace
}  // namespace masque::core
