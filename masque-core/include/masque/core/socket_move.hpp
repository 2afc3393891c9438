#pragma once
// Moving a connected TCP socket onto another worker's io_context, and sharing a listener.

#include <optional>

#include "masque/core/asio.hpp"

namespace masque::core {

// Whether this system lets a socket move between io_contexts. Windows does not: a socket stays
// bound to the completion port of the context it was made on.
bool sockets_can_move();

// The same connection as `s`, now served by `home`'s context. Where sockets cannot move, or
// `s` already is there, `s` comes back as it was. The socket must have no operation pending.
// When the system refuses the move, the connection is closed.
asio::ip::tcp::socket move_socket(asio::ip::tcp::socket s, const asio::any_io_executor& home);

// A second handle on the listening socket `listener`, served by `ex`'s context, so that several
// workers accept from one port, each connection going to the one that has waited longest. Empty
// where the event backend cannot share a listener that way (Windows, epoll), or on failure.
std::optional<asio::ip::tcp::acceptor> share_listener(asio::ip::tcp::acceptor& listener,
                                                      const asio::any_io_executor& ex);

// Whether a connection handled here should move to `home` to be served there: `home` is a
// worker other than the caller's, and sockets can move.
bool away_from(const asio::any_io_executor& home);

}  // namespace masque::core
