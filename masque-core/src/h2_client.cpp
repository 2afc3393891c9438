// The HTTP/2 tunnel client: node client, session, stream halves and connect-udp flows. The
// connection itself (h2_transport, h2_client_conn) lives on its home worker (a strand on a
// shared context); every operation here calls it directly from there, and from elsewhere hops
// onto it and completes on the caller's executor.
#include "masque/core/h2_client.hpp"

#include <openssl/ssl.h>

#include "connect_udp_request.hpp"
#include "h2_client_conn.hpp"
#include "h2_udp_flow.hpp"
#include "masque/core/log.hpp"
#include "stream_halves.hpp"

namespace masque::core {

namespace {

spdlog::logger& logger() { return log::get("masque_core::h2tun"); }

using Headers = std::vector<std::pair<std::string, std::string>>;

class H2TunnelSession final : public TunnelSession {
 public:
  H2TunnelSession(std::shared_ptr<ConnHold<H2Conn>> hold, std::optional<ProxyCredential> credential)
      : hold_(std::move(hold)), credential_(std::move(credential)) {}

  Transport transport() const override { return Transport::H2; }
  bool awaiting_stream_credit() const override { return hold_->conn->awaiting_stream_credit(); }
  std::size_t streams_open() const override { return hold_->conn->streams_open(); }
  std::uint64_t heard() const override { return hold_->conn->heard(); }

  asio::awaitable<Result<TunnelStream>> open_stream(TargetAddr target) override {
    const auto authority = target.display();
    // Checked before the connection is involved, so a bad target costs no stream.
    if (auto why = authority_problem(authority)) {
      co_return fail(TunnelError::invalid_target(fmt::format("{}: {}", authority, *why)));
    }
    // A plain CONNECT carries no :scheme or :path, unlike the extended one in open_udp.
    Headers headers{{":method", "CONNECT"}, {":authority", authority}};
    add_credential(headers);
    // `false` marks a plain CONNECT, which does not depend on the node's extended CONNECT setting.
    auto st = co_await hold_->call(hold_->conn->open(std::move(headers), false));
    if (!st) co_return fail(st.error());
    co_return make_tunnel_stream(hold_, *st);
  }

  // Answers without asking the node. Whether it enabled extended CONNECT is tested in
  // H2Conn::open, so open_udp can still fail after this said true.
  asio::awaitable<Result<bool>> carries_udp() override { co_return true; }

  asio::awaitable<Result<std::shared_ptr<UdpFlow>>> open_udp(std::string authority, std::string host,
                                                             std::uint16_t port) override {
    auto headers = connect_udp_request(std::move(authority), host, port, credential_);
    if (!headers) co_return fail(headers.error());
    // `true` makes open() refuse when the node's SETTINGS did not enable extended CONNECT.
    auto st = co_await hold_->call(hold_->conn->open(std::move(*headers), true));
    if (!st) co_return fail(st.error());
    logger().debug("connect-udp stream open to {}:{}", host, port);
    co_return make_h2_udp_flow(hold_, *st);
  }

 private:
  void add_credential(Headers& headers) const {
    // H2Conn::open recognises this header by the same constant and builds it with a different
    // flag, so both places must use one name.
    if (credential_) headers.emplace_back(PROXY_AUTHORIZATION, credential_->basic_header_value());
  }

  std::shared_ptr<ConnHold<H2Conn>> hold_;
  std::optional<ProxyCredential> credential_;
};

class H2NodeClient final : public NodeClient {
 public:
  H2NodeClient(const asio::any_io_executor& ex, SocketAddr node, std::string server_name,
               std::optional<ProxyCredential> credential, std::shared_ptr<asio::ssl::context> tls,
               bool alternate_profile)
      : ex_(ex),
        node_(node),
        server_name_(std::move(server_name)),
        credential_(std::move(credential)),
        tls_(std::move(tls)),
        alternate_profile_(alternate_profile) {}

  asio::awaitable<Result<std::shared_ptr<TunnelSession>>> connect() override {
    // A new connection goes to the next worker: a replaced session gets a home of its own.
    auto conn = std::make_shared<H2Conn>(spread(ex_), tls_);
    auto r = co_await on_strand(conn, conn->handshake(node_, server_name_, alternate_profile_));
    if (!r) co_return fail(r.error());
    co_return std::make_shared<H2TunnelSession>(std::make_shared<ConnHold<H2Conn>>(conn), credential_);
  }

 private:
  asio::any_io_executor ex_;
  SocketAddr node_;
  std::string server_name_;
  std::optional<ProxyCredential> credential_;
  std::shared_ptr<asio::ssl::context> tls_;
  bool alternate_profile_;
};

}  // namespace

std::shared_ptr<NodeClient> make_h2_node_client(const asio::any_io_executor& ex, SocketAddr node,
                                                std::string server_name, std::optional<ProxyCredential> credential,
                                                std::shared_ptr<asio::ssl::context> tls, bool alternate_profile) {
  static constexpr unsigned char ALPN_H2[] = {2, 'h', '2'};
  SSL_CTX_set_alpn_protos(tls->native_handle(), ALPN_H2, sizeof ALPN_H2);
  return std::make_shared<H2NodeClient>(ex, node, std::move(server_name), std::move(credential), std::move(tls),
                                        alternate_profile);
}

}  // namespace masque::core
