#pragma once
// A wake-up signal for coroutines that wait on a connection's strand: wait() returns after the
// next wake() (waiters re-check their condition), and honours cancellation of the waiting
// coroutine. A wake() with nobody waiting is not remembered.
//
// Waiters sit in a plain queue, not on a timer: a timer that never expires would go through
// the reactor's timer queue and re-arm the timer descriptor on every wait, which showed up as a
// system call per relayed chunk. Like Asio's own pending operations, waits still pending when
// the runtime shuts down are destroyed then; a waiting coroutine often owns the very object
// that holds the signal, and would otherwise never be freed.

#include <mutex>
#include <unordered_set>
#include <vector>

#include "masque/core/async.hpp"

namespace masque::core {

namespace detail {

// Every wake-up queue of one runtime, so that shutdown can drop their waiters.
class WakeRegistry final : public asio::execution_context::service {
 public:
  using key_type = WakeRegistry;
  static inline asio::execution_context::id id;

  explicit WakeRegistry(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  void add(const std::shared_ptr<WaiterQueue>& q) {
    std::lock_guard lk(mu_);
    queues_.insert(q.get());
  }
  void remove(const std::shared_ptr<WaiterQueue>& q) {
    std::lock_guard lk(mu_);
    queues_.erase(q.get());
  }

 private:
  void shutdown() override {
    // Taken out under the locks, destroyed after: destroying a waiting coroutine may destroy
    // signals, which unregister themselves.
    std::vector<WaitHandler> dropped;
    {
      std::lock_guard lk(mu_);
      for (auto* q : queues_) {
        std::lock_guard qlk(q->mu);
        while (auto h = q->pop_front()) dropped.push_back(std::move(*h));
      }
    }
    dropped.clear();
  }

  std::mutex mu_;
  std::unordered_set<WaiterQueue*> queues_;
};

}  // namespace detail

class WakeSignal {
 public:
  explicit WakeSignal(const asio::any_io_executor& ex)
      : registry_(&asio::use_service<detail::WakeRegistry>(asio::query(ex, asio::execution::context))),
        q_(std::make_shared<detail::WaiterQueue>()) {
    registry_->add(q_);
  }
  ~WakeSignal() {
    registry_->remove(q_);
    release_all(asio::error::operation_aborted);
  }
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  // Throws operation_aborted when the waiting coroutine is cancelled.
  asio::awaitable<void> wait() {
    auto init = [q = q_](auto h) {
      std::unique_lock lk(q->mu);
      q->push(lk, std::move(h));
    };
    // Awaited as a deferred operation, which lives in this frame: an awaitable would add a frame
    // of its own to every idle waiter.
    auto op = asio::async_initiate<decltype(asio::deferred), void(SystemError)>(std::move(init), asio::deferred);
    co_await std::move(op);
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

  detail::WakeRegistry* registry_;
  std::shared_ptr<detail::WaiterQueue> q_;
};

}  // namespace masque::core
