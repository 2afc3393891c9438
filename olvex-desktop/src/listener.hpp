#pragma once
// The local proxy's address and how its listening socket is bound.

#include <expected>
#include <string>

#include "masque/core/asio.hpp"
#include "masque/core/tunnel.hpp"

namespace olvex {

// 127.0.0.1, TCP port 41080: checked at start-up, bound by the supervisor.
inline const asio::ip::tcp::endpoint LOCAL_PROXY_ADDR{asio::ip::address_v4::loopback(), 41080};

// A TCP listener bound to `ep` and listening.
std::expected<asio::ip::tcp::acceptor, masque::core::SystemError> bind_listener(const asio::any_io_executor& ex,
                                                                                const asio::ip::tcp::endpoint& ep);

}  // namespace olvex
