// The HTTP/3 tunnel client: node client, session and stream halves. The connection itself
// (quic/quic_conn, h3_client_conn) lives on its home worker (a strand on a shared context);
// every operation here calls it directly from there, and from elsewhere hops onto it and
// completes on the caller's executor.
#include "masque/core/h3_client.hpp"

#include <mutex>

#include "connect_udp_request.hpp"
#include "h3_client_conn.hpp"
#include "h3_udp_flow.hpp"
#include "masque/core/log.hpp"
#include "masque/internal/quic/quic_tls.hpp"
#include "stream_halves.hpp"

namespace masque::core {

namespace {

constexpr std::uint64_t H3_NO_ERROR = 0x100;

using Headers = std::vector<std::pair<std::string, std::string>>;

class H3Session final : public TunnelSession {
 public:
  H3Session(std::shared_ptr<H3Conn> conn, std::optional<ProxyCredential> credential, std::string node)
      : hold_(std::make_shared<ConnHold<H3Conn>>(std::move(conn))),
        credential_(std::move(credential)),
        node_(std::move(node)) {}

  Transport transport() const override { return Transport::H3; }
  bool awaiting_stream_credit() const override { return hold_->conn->awaiting_stream_credit(); }
  std::size_t streams_open() const override { return hold_->conn->streams_open(); }
  std::uint64_t heard() const override { return hold_->conn->quic().heard(); }
  bool ended() const override { return hold_->conn->ended(); }
  std::optional<std::string> udp_authority() const override { return node_; }

  asio::awaitable<Result<bool>> carries_udp() override { co_return co_await hold_->call(hold_->conn->udp_offered()); }

  asio::awaitable<Result<std::shared_ptr<UdpFlow>>> open_udp(std::string authority, std::string host,
                                                             std::uint16_t port) override {
    auto headers = connect_udp_request(std::move(authority), host, port, credential_);
    if (!headers) co_return fail(headers.error());
    auto offered = co_await carries_udp();
    if (!offered) co_return fail(offered.error());
    if (!*offered) co_return fail(TunnelError::other(std::string(NO_H3_DATAGRAMS_TEXT)));
    auto st = co_await hold_->call(hold_->conn->open(std::move(*headers), fmt::format("{}:{}", host, port)));
    if (!st) co_return fail(st.error());
    log::get("masque_core::client").debug("connect-udp stream open to {}:{}", host, port);
    co_return make_h3_udp_flow(hold_, *st);
  }

  asio::awaitable<Result<TunnelStream>> open_stream(TargetAddr target) override {
    std::string authority = target.display();
    if (auto why = authority_problem(authority)) {
      co_return fail(TunnelError::invalid_target(fmt::format("{}: {}", authority, *why)));
    }
    Headers headers{{":method", "CONNECT"}, {":scheme", "https"}, {":authority", std::move(authority)}, {":path", "/"}};
    if (credential_) headers.emplace_back(std::string(PROXY_AUTHORIZATION), credential_->basic_header_value());
    auto st = co_await hold_->call(hold_->conn->open(std::move(headers)));
    if (!st) co_return fail(st.error());
    co_return make_tunnel_stream(hold_, *st);
  }

 private:
  std::shared_ptr<ConnHold<H3Conn>> hold_;
  std::optional<ProxyCredential> credential_;
  // "203.0.113.7:443": the authority of this session's connect-udp requests.
  std::string node_;
};

Result<asio::ip::udp::socket> bind_udp(const asio::any_io_executor& ex, const asio::ip::udp::endpoint& local) {
  asio::ip::udp::socket s(ex);
  SystemError ec;
  s.open(local.protocol(), ec);
  if (!ec) s.bind(local, ec);
  if (ec) return fail(TunnelError::io(ec));
  return s;
}

// The client's state; a connect in progress keeps it alive on its strand.
struct H3NodeClient final : NodeClient, std::enable_shared_from_this<H3NodeClient> {
  asio::awaitable<Result<std::shared_ptr<TunnelSession>>> connect() override;

  asio::any_io_executor ex;
  asio::ip::udp::endpoint local;
  SocketAddr node;
  std::string server_name;
  std::optional<ProxyCredential> credential;
  std::shared_ptr<QuicTlsConfig> tls;
  // ALPN of this client's connections: exactly "h3".
  std::vector<std::string> alpn{"h3"};
  bool alternate = false;
  // The socket bound at creation, made on the strand its first connection runs on; later
  // connects make a strand and bind a socket of their own. (A socket cannot move to another
  // executor: Windows does not let its handle go.)
  std::mutex mu;
  std::optional<std::pair<quic::QuicConn::Strand, asio::ip::udp::socket>> bound;
};

asio::awaitable<Result<std::shared_ptr<TunnelSession>>> connect_on_strand(std::shared_ptr<H3NodeClient> client,
                                                                          quic::QuicConn::Strand strand,
                                                                          std::optional<asio::ip::udp::socket> socket) {
  if (!socket) {
    auto s = bind_udp(strand, client->local);
    if (!s) co_return fail(s.error());
    socket.emplace(std::move(*s));
  }
  // The endpoint speaks one address family only; a node of the other cannot be reached.
  if (client->node.address().is_v6() != client->local.address().is_v6()) {
    co_return fail(TunnelError::quic_connect(fmt::format("invalid remote address: {} (endpoint bound to {})",
                                                         to_string(client->node),
                                                         client->local.address().is_v6() ? "IPv6" : "IPv4")));
  }
  if (client->server_name.empty()) co_return fail(TunnelError::quic_connect("invalid server name"));
  auto tls = make_quic_client_session(client->tls, client->alpn, client->server_name);
  if (!tls) co_return fail(TunnelError::quic_connect(tls.error().detail()));
  auto ep = std::make_shared<quic::UdpEndpoint>(std::move(*socket));
  auto quic = quic::QuicConn::start(strand, std::move(ep), {client->node.address(), client->node.port()}, tls->session,
                                    tls->owner, profile_quic_transport(client->alternate));
  if (!quic) co_return fail(quic.error());
  auto h3 = std::make_shared<H3Conn>(*quic);
  (*quic)->run(h3.get(), h3);
  // An abandoned or failed connect leaves no connection behind.
  struct CloseUnlessKept {
    std::shared_ptr<quic::QuicConn> q;
    ~CloseUnlessKept() {
      if (q) q->close(H3_NO_ERROR, "connect abandoned");
    }
  } guard{*quic};
  if (auto r = co_await (*quic)->handshake(); !r) co_return fail(r.error());
  if (h3->setup_error()) co_return fail(*h3->setup_error());
  guard.q.reset();
  co_return std::make_shared<H3Session>(h3, client->credential, to_string(client->node));
}

asio::awaitable<Result<std::shared_ptr<TunnelSession>>> H3NodeClient::connect() {
  std::optional<std::pair<quic::QuicConn::Strand, asio::ip::udp::socket>> taken;
  {
    std::lock_guard lk(mu);
    taken = std::exchange(bound, std::nullopt);
  }
  // A new connection goes to the next worker: a replaced session gets a home of its own.
  auto strand = taken ? taken->first : serial_executor(spread(ex));
  std::optional<asio::ip::udp::socket> socket;
  if (taken) socket.emplace(std::move(taken->second));
  co_return co_await asio::co_spawn(strand, connect_on_strand(shared_from_this(), strand, std::move(socket)),
                                    asio::use_awaitable);
}

}  // namespace

Result<std::shared_ptr<NodeClient>> make_h3_node_client(const asio::any_io_executor& ex, asio::ip::udp::endpoint local,
                                                        SocketAddr node, std::string server_name,
                                                        std::optional<ProxyCredential> credential,
                                                        std::shared_ptr<QuicTlsConfig> tls, bool alternate_profile) {
  // QUIC's Initial packets are protected with TLS_AES_128_GCM_SHA256.
  const auto& suites = tls->suites();
  if (std::find(suites.begin(), suites.end(), "TLS_AES_128_GCM_SHA256") == suites.end()) {
    return fail(TunnelError::other("no initial cipher suite"));
  }
  auto client = std::make_shared<H3NodeClient>();
  auto strand = serial_executor(ex);
  auto socket = bind_udp(strand, local);
  if (!socket) return fail(socket.error());
  client->ex = ex;
  client->local = local;
  client->node = node;
  client->server_name = std::move(server_name);
  client->credential = std::move(credential);
  client->tls = std::move(tls);
  client->alternate = alternate_profile;
  client->bound.emplace(std::move(strand), std::move(*socket));
  return client;
}

}  // namespace masque::core
