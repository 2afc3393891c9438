#pragma once
// A wake-up signal for coroutines that wait on a connection's strand: wait() returns after the
// next wake() (waiters re-check their condition), and honours cancellation of the waiting
// coroutine. A wake() with nobody waiting is not remembered.
//
// Waiters sit in a plain queue, not on a timer: a timer that never expires would go through
// the reactor's timer queue and re-arm the timer descriptor on every wait, which showed up as a
// system call per relayed chunk.

#include <vector>

#include "masque/core/async.hpp"

namespace masque::core {

class WakeSignal {
 public:
  explicit WakeSignal(const asio::any_io_executor&) : q_(std::make_shared<detail::WaiterQueue>()) {}
  ~WakeSignal() { release_all(asio::error::operation_aborted); }
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  // Throws operation_aborted when the waiting coroutine is cancelled.
  asio::awaitable<void> wait() {
    auto init = [q = q_](auto h) {
      std::unique_lock lk(q->mu);
      q->push(lk, std::move(h));
    };
    co_await detail::WaiterQueue::suspend(std::move(init));
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none)
      throw boost::system::system_error(asio::error::operation_aborted);
  }

  void wake() { release_all({}); }

 private:
  void release_all(SystemError ec) {
    std::vector<detail::WaitHandler> all;
    {
      std::lock_guard lk(q_->mu);
      while (auto h = q_->pop_front()) all.push_back(std::move(*h));
    }
    for (auto& h : all) detail::WaiterQueue::complete(std::move(h), ec);
  }

  std::shared_ptr<detail::WaiterQueue> q_;
};

namespace quic {
using core::WakeSignal;
}

}  // namespace masque::core
