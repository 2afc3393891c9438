#pragma once
// SOCKS5 UDP ASSOCIATE: a relay socket on loopback whose datagrams travel through connect-udp
// flows of the tunnel session.

#include <memory>

#include "masque/core/asio.hpp"
#include "masque/core/tunnel.hpp"

namespace masque::engine {

class Engine;

// Runs one association on the client's control connection until either side ends it.
asio::awaitable<void> udp_associate(std::shared_ptr<Engine> engine, asio::ip::tcp::socket control,
                                    core::SocketAddr peer);

}  // namespace masque::engine
