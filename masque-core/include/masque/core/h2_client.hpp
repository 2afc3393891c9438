#pragma once
// The HTTP/2 tunnel: TLS over TCP to the node, classic CONNECT streams and connect-udp flows.

#include <memory>
#include <optional>
#include <string>

#include "masque/core/asio.hpp"
#include "masque/core/tls.hpp"
#include "masque/core/tunnel.hpp"

namespace masque::core {

class H2NodeClient {
 public:
  // Sets ALPN "h2" on `tls` and keeps it shared. Cannot fail.
  static std::shared_ptr<H2NodeClient> create(const asio::any_io_executor& ex, SocketAddr node, std::string server_name,
                                              std::optional<ProxyCredential> credential,
                                              std::shared_ptr<asio::ssl::context> tls, bool alternate_profile);
  ~H2NodeClient();

  asio::awaitable<Result<std::shared_ptr<TunnelSession>>> connect();

  struct Impl;

 private:
  explicit H2NodeClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace masque::core
