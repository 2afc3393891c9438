// bind_listener: open, the platform's listener options, bind and listen; the first failure is returned.
#include "listener.hpp"

#include <fmt/format.h>

#include "platform/platform.hpp"

namespace olvex {

std::expected<asio::ip::tcp::acceptor, masque::core::SystemError> bind_listener(const asio::any_io_executor& ex,
                                                                                const asio::ip::tcp::endpoint& ep) {
  asio::ip::tcp::acceptor a(ex);
  masque::core::SystemError ec;
  a.open(ep.protocol(), ec);
  if (!ec) platform::prepare_listener(a);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ec);
  return a;
}

}  // namespace olvex
