#pragma once
// The local proxy's front door: the accept loop and the per-connection task up to the point
// where the SOCKS5 request is known. What follows a request is supplied by a SocksHandler.

#include <memory>

#include "masque/core/asio.hpp"
#include "masque/core/tunnel.hpp"

namespace masque::engine {

// Address of the local proxy: 127.0.0.1, TCP port 41080.
inline constexpr std::uint16_t LOCAL_PROXY_PORT = 41080;
inline const core::SocketAddr LOCAL_PROXY_ADDR{asio::ip::address_v4::loopback(), LOCAL_PROXY_PORT};

// Continues a connection after a successful handshake. Shared by every connection task.
class SocksHandler {
 public:
  virtual ~SocksHandler() = default;
  // CONNECT: the success reply has been written; owns the client stream from here.
  virtual asio::awaitable<void> on_connect(asio::ip::tcp::socket client, core::SocketAddr peer,
                                           core::TargetAddr target) = 0;
  // UDP ASSOCIATE: nothing has been written after the method selection.
  virtual asio::awaitable<void> on_udp_associate(asio::ip::tcp::socket client,
                                                 core::SocketAddr peer) = 0;
};

// The front door without a data path: after a CONNECT it ends the stream towards the client
// and drops what the client still sends until it closes (so the client sees a clean end of
// stream, not a reset); a UDP ASSOCIATE is closed without a reply.
class CloseAfterRequest : public SocksHandler {
 public:
  asio::awaitable<void> on_connect(asio::ip::tcp::socket client, core::SocketAddr peer,
                                   core::TargetAddr target) override;
  asio::awaitable<void> on_udp_associate(asio::ip::tcp::socket client, core::SocketAddr peer) override;
};

// Accepts connections until the task running it is aborted; each gets a task of its own that
// outlives the loop.
asio::awaitable<void> serve_socks(asio::ip::tcp::acceptor listener, std::shared_ptr<SocksHandler> handler);

class Engine;

// The engine's data path after a request: CONNECT relayed through the tunnel or direct, UDP
// ASSOCIATE relayed through connect-udp flows.
std::shared_ptr<SocksHandler> make_engine_handler(std::shared_ptr<Engine> engine);

// The accept loop with the engine's data path.
asio::awaitable<void> serve_socks(asio::ip::tcp::acceptor listener, std::shared_ptr<Engine> engine);

// One accepted connection: the handshake, then the handler. A failed handshake is logged and
// the connection closed.
asio::awaitable<void> handle_socks_connection(std::shared_ptr<SocksHandler> handler,
                                              asio::ip::tcp::socket client, core::SocketAddr peer);

}  // namespace masque::engine
