// The HTTP/3 test fixture: a loopback echo target, masque-node on HTTP/3 alone (its own or the
// other certificate) and HTTP/3 node clients made with the test PKI or without verification.
#include "h3_fixture.hpp"

#include <fstream>

#include "masque/core/async.hpp"

// Needs the masque-node binary (built with the tools).
#ifdef MASQUE_NODE_BIN

namespace masque::core::test {

namespace {

asio::awaitable<void> echo_one(asio::ip::tcp::socket s) {
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), use_nothrow);
    if (ec) break;
    // Completes only when all n bytes are written or the write fails, so the next read can reuse
    // buf.
    auto [wec, wn] = co_await asio::async_write(s, asio::buffer(buf.data(), n), use_nothrow);
    if (wec) co_return;
  }
  // Reached when reading ends, end of file included: the half-close tells the peer that the echo
  // is complete.
  SystemError ignored;
  s.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> accept_loop(asio::ip::tcp::acceptor& a) {
  for (;;) {
    auto [ec, s] = co_await a.async_accept(use_nothrow);
    if (ec) co_return;
    asio::co_spawn(a.get_executor(), echo_one(std::move(s)), asio::detached);
  }
}

}  // namespace

EchoServer::EchoServer(const asio::any_io_executor& ex)
    : acceptor_(ex, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
  // Binding to port 0 lets the system choose, so the real port must be read back.
  port_ = acceptor_.local_endpoint().port();
  asio::co_spawn(ex, accept_loop(acceptor_), asio::detached);
}

EchoServer::~EchoServer() {
  testing::run_on(acceptor_.get_executor(), [this] {
    SystemError ignored;
    // Closing makes the pending accept complete with an error, which is what ends accept_loop.
    acceptor_.close(ignored);
  });
}

namespace {

std::vector<std::string> node_flags(std::vector<std::string> extra, bool other_cert) {
  if (other_cert) {
    const auto& pki = testing::test_pki();
    extra.insert(extra.begin(), {"--cert", pki.other_pem.string(), "--key", pki.other_key.string()});
  }
  return extra;
}

}  // namespace

NodeProcess::NodeProcess(std::vector<std::string> extra, bool other_cert)
    : testing::NodeProcess(MASQUE_NODE_BIN,
                           {node_flags(std::move(extra), other_cert), testing::NodeListen::H3Only, true}) {}

std::shared_ptr<NodeClient> make_client(const asio::any_io_executor& ex, SocketAddr node, std::string server_name,
                                        std::optional<ProxyCredential> cred, bool alternate, bool insecure,
                                        std::string ca_pem) {
  std::shared_ptr<QuicTlsConfig> tls;
  if (insecure) {
    tls = quic_client_tls_insecure(alternate);
  } else {
    if (ca_pem.empty()) ca_pem = testing::test_pki().ca_text();
    auto t = quic_client_tls(ca_pem, alternate);
    if (!t) throw std::runtime_error(t.error().display());
    tls = *t;
  }
  auto c = make_h3_node_client(ex, {asio::ip::make_address("0.0.0.0"), 0}, node, std::move(server_name),
                               std::move(cred), tls, alternate);
  if (!c) throw std::runtime_error(c.error().display());
  return *c;
}

asio::awaitable<std::string> round_trip(TunnelStream stream, std::string data, std::size_t chunk) {
  using namespace asio::experimental::awaitable_operators;
  auto [send, recv] = std::move(stream).split();
  std::string got;
  auto writer = [&]() -> asio::awaitable<void> {
    for (std::size_t off = 0; off < data.size(); off += chunk) {
      // substr clamps the last piece: 40000 bytes in chunks of 16384 go out as 16384, 16384 and
      // 7232. A chunk of 0 would never advance off.
      auto r = co_await send->send(Bytes::copy(std::string_view(data).substr(off, chunk)));
      if (!r) throw std::runtime_error("send: " + r.error().display());
    }
    auto f = co_await send->finish();
    if (!f) throw std::runtime_error("finish: " + f.error().display());
  };
  auto reader = [&]() -> asio::awaitable<void> {
    for (;;) {
      auto r = co_await recv->recv();
      if (!r) throw std::runtime_error("recv: " + r.error().display());
      if (!*r) co_return;
      got.append((*r)->as_string_view());
    }
  };
  try {
    // Both directions run at once, since an echo left unread until all is sent could fill the
    // flow-control windows and stall the writer.
    co_await serialised(writer() && reader());
  } catch (const asio::multiple_exceptions& e) {
    // Both directions failed: report the first.
    std::rethrow_exception(e.first_exception());
  }
  co_return got;
}

std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  // Seed 0 starts from state 1; a xorshift state of 0 would stay 0.
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

}  // namespace masque::core::test

#endif  // MASQUE_NODE_BIN
