// The HTTP/3 client of a build without HTTP/3 (a Windows build made while nghttp3 could not be
// built): every connection fails at once, so the engine goes over to HTTP/2 straight away.
#include "masque/core/h3_client.hpp"

namespace masque::core {

namespace {

class NoH3NodeClient final : public NodeClient {
 public:
  asio::awaitable<Result<std::shared_ptr<TunnelSession>>> connect() override {
    co_return std::unexpected(TunnelError::quic_connect("HTTP/3 is not part of this build"));
  }
};

}  // namespace

Result<std::shared_ptr<NodeClient>> make_h3_node_client(const asio::any_io_executor&, asio::ip::udp::endpoint,
                                                        SocketAddr, std::string, std::optional<ProxyCredential>,
                                                        std::shared_ptr<QuicTlsConfig>, bool) {
  return std::make_shared<NoH3NodeClient>();
}

}  // namespace masque::core
