#pragma once
// The runtime: one worker thread per logical processor, each running an io_context of its own
// and nothing else. Work that touches one tunnel session stays on one worker, its home, so a
// chunk goes from a client socket into the session and back without a hand-off between threads.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "masque/core/asio.hpp"

namespace masque::core {

class Workers {
 public:
  // Starts `count` workers (at least one). Throws std::system_error when a thread cannot start,
  // boost::system::system_error when a context's event backend cannot be set up (io_uring
  // refuses a ring when the kernel has no memory for it).
  explicit Workers(std::size_t count);
  // Stops the workers and destroys what was still queued on them.
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // How many logical processors this process may run on: its affinity mask where the system
  // has one, else what the standard library reports; at least 1.
  static std::size_t logical_processors();

  std::size_t size() const { return contexts_.size(); }
  asio::io_context& context(std::size_t i);
  asio::any_io_executor executor(std::size_t i);
  // The next worker in turn: how new connections and sessions are spread.
  asio::any_io_executor next();

  // Stops every worker and waits for them; what is still queued stays until destruction.
  // Safe to call more than once, but not from a worker.
  void stop();

  // The pool whose worker runs `ex` (a strand over it included), or nullptr.
  static Workers* of(const asio::any_io_executor& ex);

 private:
  struct Context;
  std::vector<std::unique_ptr<Context>> contexts_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> next_{0};
};

// The next worker of the pool that runs `ex`, or `ex` itself when no pool runs it.
asio::any_io_executor spread(const asio::any_io_executor& ex);

// The io_context behind `ex` when exactly one thread runs it (a worker's, or one marked below),
// else nullptr.
asio::io_context* single_runner_context(const asio::any_io_executor& ex);

// Marks a context outside any pool that exactly one thread will run (a node's), so that work on
// it needs no strand.
void mark_single_runner(asio::io_context& ctx);

// Whether the calling thread is the one that runs `ctx` (a single-runner context from above).
inline bool running_on(asio::io_context* ctx) { return ctx != nullptr && ctx->get_executor().running_in_this_thread(); }

}  // namespace masque::core
