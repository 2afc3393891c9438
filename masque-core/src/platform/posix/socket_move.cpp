// POSIX: the descriptor is released from the socket's io_context and assigned in the new one; when
// that fails, the connection is closed. On io_uring a listener is shared as a duplicate of its
// descriptor: the kernel hands each connection to one waiting accept, the longest waiting.
#include "masque/core/socket_move.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace masque::core {

bool sockets_can_move() { return true; }

asio::ip::tcp::socket move_socket(asio::ip::tcp::socket s, const asio::any_io_executor& home) {
  if (&asio::query(s.get_executor(), asio::execution::context) == &asio::query(home, asio::execution::context))
    return s;
  asio::ip::tcp::socket moved(home);
  SystemError ec;
  const auto protocol = s.local_endpoint(ec).protocol();
  if (ec) return moved;
  const int fd = s.release(ec);
  if (ec) return moved;
  moved.assign(protocol, fd, ec);
  // Once released, the descriptor has no other owner, so a failed assign must close it.
  if (ec) ::close(fd);
  return moved;
}

std::optional<asio::ip::tcp::acceptor> share_listener(asio::ip::tcp::acceptor& listener,
                                                      const asio::any_io_executor& ex) {
#if !defined(BOOST_ASIO_HAS_IO_URING)
  // Through epoll every context that waits on the listener wakes for each connection, and the one
  // that takes it need not be the next in turn.
  (void)listener;
  (void)ex;
  return std::nullopt;
#else
  SystemError ec;
  const auto protocol = listener.local_endpoint(ec).protocol();
  if (ec) return std::nullopt;
  const int fd = ::fcntl(listener.native_handle(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  asio::ip::tcp::acceptor shared(ex);
  shared.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return std::nullopt;
  }
  return shared;
#endif
}

}  // namespace masque::core
