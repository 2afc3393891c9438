// The HTTP/3 client of a build without HTTP/3 (a Windows build made while nghttp3 could not be
// built): every connection fails at once, so the engine goes over to HTTP/2 straight away.
#include "masque/core/h3_client.hpp"

namespace masque::core {

struct H3NodeClient::Impl {};

Result<std::shared_ptr<H3NodeClient>> H3NodeClient::create(const asio::any_io_executor&, asio::ip::udp::endpoint,
                                                           SocketAddr, std::string, std::optional<ProxyCredential>,
                                                           std::shared_ptr<QuicTlsConfig>, bool) {
  return std::shared_ptr<H3NodeClient>(new H3NodeClient(std::make_shared<Impl>()));
}

H3NodeClient::~H3NodeClient() = default;

asio::awaitable<Result<std::shared_ptr<TunnelSession>>> H3NodeClient::connect() {
  co_return std::unexpected(TunnelError::quic_connect("HTTP/3 is not part of this build"));
}

}  // namespace masque::core
