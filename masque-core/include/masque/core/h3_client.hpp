#pragma once
// The HTTP/3 tunnel client: one QUIC endpoint per node, sessions over it, CONNECT streams.

#include <memory>
#include <optional>
#include <string>

#include "masque/core/node_client.hpp"
#include "masque/core/tls.hpp"

namespace masque::core {

// Sets ALPN "h3" on `tls`, applies the profile's QUIC transport settings and binds the UDP
// endpoint to `local` (the engine passes 0.0.0.0:0). Errors: Other "no initial cipher
// suite", Io when the socket cannot be bound.
Result<std::shared_ptr<NodeClient>> make_h3_node_client(const asio::any_io_executor& ex, asio::ip::udp::endpoint local,
                                                        SocketAddr node, std::string server_name,
                                                        std::optional<ProxyCredential> credential,
                                                        std::shared_ptr<QuicTlsConfig> tls, bool alternate_profile);

}  // namespace masque::core
