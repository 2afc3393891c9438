#pragma once
// A wake-up signal for coroutines that wait on a session strand: wait() returns after the
// next wake() (waiters re-check their condition), and honours cancellation of the waiting
// coroutine. Built on a timer that never expires; wake() cancels the pending waits.

#include <chrono>

#include "masque/core/asio.hpp"

namespace masque::core::quic {

class WakeSignal {
 public:
  explicit WakeSignal(const asio::any_io_executor& ex)
      : timer_(ex, std::chrono::steady_clock::time_point::max()) {}

  // Throws operation_aborted when the waiting coroutine is cancelled.
  asio::awaitable<void> wait() {
    co_await timer_.async_wait(use_nothrow);
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none)
      throw boost::system::system_error(asio::error::operation_aborted);
  }
  void wake() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

}  // namespace masque::core::quic
