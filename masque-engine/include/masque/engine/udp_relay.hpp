#pragma once
// SOCKS5 UDP ASSOCIATE: a relay socket on loopback whose datagrams travel through connect-udp
// flows of the tunnel session.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "masque/core/asio.hpp"
#include "masque/core/tunnel.hpp"
#include "masque/engine/error.hpp"
#include "masque/engine/udp_header.hpp"

namespace masque::engine {

class Engine;

// Time limit of one connect-udp opening, like every stream opening.
inline constexpr std::chrono::seconds UDP_FLOW_OPEN_LIMIT{8};

// Runs one association on the client's control connection until either side ends it.
asio::awaitable<void> udp_associate(std::shared_ptr<Engine> engine, asio::ip::tcp::socket control,
                                    core::SocketAddr peer);

// The engine-wide flow for "host:port": from the `udp_flows` cache, or opened on the current
// session (serialized with every other opening by the session slot). A failed opening drops
// the session and empties the cache.
asio::awaitable<Expected<std::shared_ptr<core::UdpFlow>>> open_udp_flow(std::shared_ptr<Engine> engine,
                                                                       std::string host, std::uint16_t port);

}  // namespace masque::engine
