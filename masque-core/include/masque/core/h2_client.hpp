#pragma once
// The HTTP/2 tunnel: TLS over TCP to the node, classic CONNECT streams and connect-udp flows.

#include <memory>
#include <optional>
#include <string>

#include "masque/core/node_client.hpp"
#include "masque/core/tls.hpp"

namespace masque::core {

// Sets ALPN "h2" on `tls` and keeps it shared. Cannot fail.
std::shared_ptr<NodeClient> make_h2_node_client(const asio::any_io_executor& ex, SocketAddr node,
                                                std::string server_name, std::optional<ProxyCredential> credential,
                                                std::shared_ptr<asio::ssl::context> tls, bool alternate_profile);

}  // namespace masque::core
