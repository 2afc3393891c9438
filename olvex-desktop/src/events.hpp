#pragma once
// The supervisor's event sources that other threads feed: the tray's command channel and the
// network-change signal. Each can be checked and taken without waiting; a waker (a Notify the
// supervisor waits on between rounds) is poked whenever one of them gets something new.

#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "masque/core/async.hpp"
#include "tray_command.hpp"

namespace olvex {

using Waker = std::shared_ptr<masque::core::Notify>;

// Unbounded multi-producer, single-consumer queue of tray commands. Sending never blocks.
class CommandChannel {
 public:
  // Queues a command; false (and the command dropped) when the channel is closed.
  bool send(TrayCommand command);
  // No further commands: the receiver sees the queued ones, then "closed".
  void close();

  // Receiving end.
  void set_waker(Waker waker);
  // Whether take() has something: a command, or the report that the channel is closed.
  bool ready() const;
  // The next command; nothing when the channel is closed and drained. Call when ready().
  std::optional<TrayCommand> take();

 private:
  mutable std::mutex mu_;
  std::deque<TrayCommand> queue_;
  bool closed_ = false;
  Waker waker_;
};

// A notification that stores at most one permit: a signal that arrives while nobody looks is
// kept, and further signals before it is taken add nothing.
class NetworkSignal {
 public:
  // Safe from any thread, including the system's callback threads.
  void signal();

  void set_waker(Waker waker);
  bool pending() const;
  // Takes the permit; false when there was none.
  bool take();

 private:
  mutable std::mutex mu_;
  bool permit_ = false;
  Waker waker_;
};

}  // namespace olvex
