#pragma once
// A virtual clock for the supervisor's tests: sleeps complete only when the test moves time
// forward, and time moves only when nothing else is ready, so long timings run in no time
// and always in the same order.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "clock.hpp"
#include "masque/core/async.hpp"

namespace olvex::testing {

class VirtualClock final : public Clock {
 public:
  time_point now() override { return now_; }

  asio::awaitable<void> sleep_until(time_point t) override {
    auto init = [this, t](auto handler) { add(t, std::move(handler)); };
    return asio::async_initiate<decltype(asio::use_awaitable), void(masque::core::SystemError)>(std::move(init),
                                                                                                asio::use_awaitable);
  }

  // Moves time to the earliest sleeper and wakes every sleeper that is due. False when
  // nobody sleeps.
  bool advance() {
    if (sleepers_.empty()) return false;
    now_ = std::max(now_, sleepers_.begin()->first.first);
    while (!sleepers_.empty() && sleepers_.begin()->first.first <= now_) {
      auto h = std::move(sleepers_.begin()->second);
      sleepers_.erase(sleepers_.begin());
      h({});
    }
    return true;
  }

  // Drops every sleeper (before the io_context goes away).
  void clear() { sleepers_.clear(); }

 private:
  using WaitHandler = masque::core::detail::WaitHandler;

  template <class Handler>
  void add(time_point t, Handler&& handler) {
    const std::uint64_t id = ++next_id_;
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([this, t, id](asio::cancellation_type) {
        auto it = sleepers_.find({t, id});
        if (it == sleepers_.end()) return;
        auto h = std::move(it->second);
        sleepers_.erase(it);
        h(asio::error::operation_aborted);
      });
    }
    sleepers_.emplace(std::pair{t, id}, masque::core::detail::WaiterQueue::wrap(std::forward<Handler>(handler)));
  }

  time_point now_ = time_point{} + std::chrono::hours(1000);
  std::uint64_t next_id_ = 0;
  std::map<std::pair<time_point, std::uint64_t>, WaitHandler> sleepers_;
};

// Runs ready handlers of the single-threaded `ctx`; when none is ready, moves the clock on.
// Returns once `done()` holds; fails the test when nothing is left to run or `limit` of
// virtual time has passed.
inline void run_until(asio::io_context& ctx, VirtualClock& clock, const std::function<bool()>& done,
                      Clock::duration limit = std::chrono::hours(48)) {
  const auto end = clock.now() + limit;
  for (;;) {
    do ctx.restart();
    while (ctx.poll() > 0);
    if (done()) return;
    if (clock.now() > end || !clock.advance()) {
      ADD_FAILURE() << "the condition was not reached";
      return;
    }
  }
}

}  // namespace olvex::testing
