// The program's Clock: std::chrono::steady_clock and an Asio steady_timer.
#include "clock.hpp"

namespace olvex {

namespace {

class SteadyClock final : public Clock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  asio::awaitable<void> sleep_until(time_point t) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, t);
    co_await timer.async_wait(asio::use_awaitable);
  }
};

}  // namespace

Clock& steady_clock() {
  static SteadyClock clock;
  return clock;
}

}  // namespace olvex
