#pragma once
// The supervisor's time: the steady clock in the program; tests put a virtual clock in its
// place so that the supervisor's real timings run in no time.

#include <chrono>

#include "masque/core/asio.hpp"

namespace olvex {

class Clock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual time_point now() = 0;
  // Completes at `t`; a cancellation ends it with operation_aborted.
  virtual asio::awaitable<void> sleep_until(time_point t) = 0;
  asio::awaitable<void> sleep_for(duration d) { return sleep_until(now() + d); }
};

// The system's steady clock with Asio timers.
Clock& steady_clock();

}  // namespace olvex
