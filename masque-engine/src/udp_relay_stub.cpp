// Placeholder until the UDP relay lands: the association is refused by closing the control
// connection.
#include "masque/engine/udp_relay.hpp"

namespace masque::engine {

asio::awaitable<void> udp_associate(std::shared_ptr<Engine>, asio::ip::tcp::socket control, core::SocketAddr) {
  boost::system::error_code ec;
  control.close(ec);
  co_return;
}

}  // namespace masque::engine
