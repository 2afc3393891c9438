#pragma once
// The one place that pulls in Asio for the whole project, with the names every module uses.

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

namespace asio = boost::asio;

namespace masque::core {

using SystemError = boost::system::error_code;
// Whether an error only says that a non-blocking socket has nothing to give or no room to take.
inline bool would_block(const SystemError& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}
// Completion token for coroutines that want error codes as values instead of exceptions.
inline constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

}  // namespace masque::core
