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

// What one association may hold.
struct UdpAssociationLimits {
  // A flow that carried nothing either way for this long is closed, as NAT boxes forget theirs
  // after about a minute.
  std::chrono::steady_clock::duration idle = std::chrono::seconds(60);
  // Flows at once; a new destination beyond closes the least recently used one.
  std::size_t flows = 256;
};

// Runs one association on the client's control connection until either side ends it. Its flows
// belong to it: one per destination, closed with it.
asio::awaitable<void> udp_associate(std::shared_ptr<Engine> engine, asio::ip::tcp::socket control,
                                    core::SocketAddr peer, UdpAssociationLimits limits = {});

// A new connect-udp flow for "host:port" on the current session, counted against the engine's
// cap until its last holder lets go. On HTTP/2 the opening is serialized with every other by the
// session slot, and its failure drops the session and with it every association's flows on it.
// On HTTP/3 it takes the slot only to find the session, travels in HTTP/3 datagrams or over the
// session's side HTTP/2 connection, and its failure costs that flow alone.
asio::awaitable<Expected<std::shared_ptr<core::UdpFlow>>> open_udp_flow(std::shared_ptr<Engine> engine,
                                                                        std::string host, std::uint16_t port);

}  // namespace masque::engine
