#pragma once
// The local proxy's front door: the accept loop and the per-connection task up to the point
// where the SOCKS5 request is known. What follows a request is supplied by a SocksHandler.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "masque/core/asio.hpp"
#include "masque/core/tunnel.hpp"
#include "masque/core/workers.hpp"
#include "masque/engine/error.hpp"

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
  virtual asio::awaitable<void> on_udp_associate(asio::ip::tcp::socket client, core::SocketAddr peer) = 0;
  // The worker that takes new connections while it is named here: where the program's workers
  // each accept, its loop alone accepts; where one loop accepts for all, connections start on
  // it. By default none: every worker takes its turn.
  virtual asio::any_io_executor acceptor() { return {}; }
};

// Accepts connections until the task running it is aborted; each gets a task of its own that
// outlives the loop. On a pool of workers each worker accepts and serves what it took (only the
// handler's acceptor() while it names one); elsewhere connections are handed to the next worker
// in turn.
asio::awaitable<void> serve_socks(asio::ip::tcp::acceptor listener, std::shared_ptr<SocksHandler> handler);

class Engine;

// The engine's data path after a request: CONNECT relayed through the tunnel or direct, UDP
// ASSOCIATE relayed through connect-udp flows.
std::shared_ptr<SocksHandler> make_engine_handler(std::shared_ptr<Engine> engine);

// The accept loop with the engine's data path.
asio::awaitable<void> serve_socks(asio::ip::tcp::acceptor listener, std::shared_ptr<Engine> engine);

// One accepted connection: the handshake, then the handler. A failed handshake is logged and
// the connection closed.
asio::awaitable<void> handle_socks_connection(std::shared_ptr<SocksHandler> handler, asio::ip::tcp::socket client,
                                              core::SocketAddr peer);

// Limit of one attempt to open a tunnel stream on a session.
inline constexpr std::chrono::seconds OPEN_TIMEOUT{8};
// Attempts of open_tunnel_stream; a failed attempt drops the session, so the second one runs on
// a new session. An open that timed out while the node kept sending is not retried: the node
// is alive and still dialling that target.
inline constexpr int OPEN_ATTEMPTS = 2;

// Opens one TCP stream through the engine's session, obtaining a session when the slot is empty.
// Holds the session slot only to find or make the session and to drop it, so openings wait for
// their answers side by side and one slow target holds up nobody else.
asio::awaitable<Expected<core::TunnelStream>> open_tunnel_stream(std::shared_ptr<Engine> engine,
                                                                 core::TargetAddr target);

// Outcome of the routing decision of one CONNECT.
struct ConnectRoute {
  bool tunnel = false;
  std::optional<std::string> server_name;  // found by the server-name peek
};

// Address rules, the server-name peek for IP targets sent direct (what it reads is appended to
// `prefetch`), then should_tunnel. A name that sends the connection into the tunnel is logged
// and reported.
asio::awaitable<ConnectRoute> route_connect(const std::shared_ptr<Engine>& engine, asio::ip::tcp::socket& client,
                                            const core::TargetAddr& target, std::vector<std::uint8_t>& prefetch);

// Connects to the target directly: the socket address, or every resolved address in turn.
asio::awaitable<Expected<asio::ip::tcp::socket>> dial_direct(const core::TargetAddr& target);

// A CONNECT after the success reply: routing, then the tunnel or the direct road.
asio::awaitable<void> handle_connect(std::shared_ptr<Engine> engine, asio::ip::tcp::socket client,
                                     core::SocketAddr peer, core::TargetAddr target);

}  // namespace masque::engine
