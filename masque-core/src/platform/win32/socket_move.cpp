// Windows: no socket moves; move_socket gives it back as it was.
#include "masque/core/socket_move.hpp"

namespace masque::core {

bool sockets_can_move() { return false; }

asio::ip::tcp::socket move_socket(asio::ip::tcp::socket s, const asio::any_io_executor& /*home*/) { return s; }

}  // namespace masque::core
