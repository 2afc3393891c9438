// CommandChannel and NetworkSignal: each change is made under the lock, and the waker is poked
// after the lock is let go.
#include "events.hpp"

namespace olvex {

namespace {

void poke(const Waker& w) {
  if (w) w->notify();
}

}  // namespace

bool CommandChannel::send(TrayCommand command) {
  Waker w;
  {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    queue_.push_back(command);
    w = waker_;
  }
  poke(w);
  return true;
}

void CommandChannel::close() {
  Waker w;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    w = waker_;
  }
  poke(w);
}

void CommandChannel::set_waker(Waker waker) {
  std::lock_guard lk(mu_);
  waker_ = std::move(waker);
}

bool CommandChannel::ready() const {
  std::lock_guard lk(mu_);
  return closed_ || !queue_.empty();
}

std::optional<TrayCommand> CommandChannel::take() {
  std::lock_guard lk(mu_);
  if (queue_.empty()) return std::nullopt;
  const auto c = queue_.front();
  queue_.pop_front();
  return c;
}

void NetworkSignal::signal() {
  Waker w;
  {
    std::lock_guard lk(mu_);
    permit_ = true;
    w = waker_;
  }
  poke(w);
}

void NetworkSignal::set_waker(Waker waker) {
  std::lock_guard lk(mu_);
  waker_ = std::move(waker);
}

bool NetworkSignal::pending() const {
  std::lock_guard lk(mu_);
  return permit_;
}

// Reads and clears in one locked step: after three signals the first take() returns true and the
// next false.
bool NetworkSignal::take() {
  std::lock_guard lk(mu_);
  return std::exchange(permit_, false);
}

}  // namespace olvex
