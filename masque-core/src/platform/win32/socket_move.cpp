// Windows: no socket moves, and a listener belongs to one completion port; move_socket gives the
// socket back as it was, and no listener is shared.
#include "masque/core/socket_move.hpp"

namespace masque::core {

bool sockets_can_move() { return false; }

asio::ip::tcp::socket move_socket(asio::ip::tcp::socket s, const asio::any_io_executor& /*home*/) { return s; }

std::optional<asio::ip::tcp::acceptor> share_listener(asio::ip::tcp::acceptor& /*listener*/,
                                                      const asio::any_io_executor& /*ex*/) {
  return std::nullopt;
}

}  // namespace masque::core
