// Windows: no socket moves; move_socket and move_acceptor give it back as it was.
#include "masque/core/socket_move.hpp"

namespace masque::core {

bool sockets_can_move() { return false; }

asio::ip::tcp::socket move_socket(asio::ip::tcp::socket s, const asio::any_io_executor& /*home*/) { return s; }

asio::ip::tcp::acceptor move_acceptor(asio::ip::tcp::acceptor a, const asio::any_io_executor& /*home*/) { return a; }

}  // namespace masque::core
