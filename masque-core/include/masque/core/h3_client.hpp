#pragma once
// The HTTP/3 tunnel client: one QUIC endpoint per node, sessions over it, CONNECT streams.

#include <memory>
#include <optional>
#include <string>

#include "masque/core/asio.hpp"
#include "masque/core/tls.hpp"
#include "masque/core/tunnel.hpp"

namespace masque::core {

class H3NodeClient {
 public:
  // Sets ALPN "h3" on `tls`, applies the profile's QUIC transport settings and binds the UDP
  // endpoint to `local` (the engine passes 0.0.0.0:0). Errors: Other "no initial cipher
  // suite", Io when the socket cannot be bound.
  static Result<std::shared_ptr<H3NodeClient>> create(const asio::any_io_executor& ex, asio::ip::udp::endpoint local,
                                                      SocketAddr node, std::string server_name,
                                                      std::optional<ProxyCredential> credential,
                                                      std::shared_ptr<QuicTlsConfig> tls, bool alternate_profile);
  ~H3NodeClient();

  asio::awaitable<Result<std::shared_ptr<TunnelSession>>> connect();

  struct Impl;

 private:
  explicit H3NodeClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace masque::core
