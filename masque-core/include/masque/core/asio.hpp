#pragma once
// The one place that pulls in Asio for the whole project, with the names every module uses.

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

namespace asio = boost::asio;

namespace masque::core {

using SystemError = boost::system::error_code;
// Completion token for coroutines that want error codes as values instead of exceptions.
inline constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

}  // namespace masque::core
