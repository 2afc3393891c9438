// The accept loops and the per-connection task: failed accepts back off from 50 ms to 1 s and are
// logged once per burst; a request goes to the SocksHandler.
#include "masque/engine/proxy.hpp"

#include <atomic>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "masque/core/async.hpp"
#include "masque/core/log.hpp"
#include "masque/core/socket_move.hpp"
#include "masque/core/workers.hpp"
#include "masque/engine/socks5.hpp"

namespace masque::engine {

namespace {

using core::SystemError;

constexpr std::string_view LOG_TARGET = "masque_engine";
constexpr std::string_view ACCEPT_FAILED = "accept failed: {}";
constexpr std::string_view HANDSHAKE_FAILED = "socks5 handshake from {} failed: {}";
// After a failed accept the loop waits before the next one: a failure such as running out of
// descriptors repeats at once while the connection waits in the backlog, and would otherwise
// spin the loop and fill the log.
constexpr std::chrono::milliseconds ACCEPT_BACKOFF_FIRST{50};
constexpr std::chrono::milliseconds ACCEPT_BACKOFF_MAX{1000};

// Accept failures of a burst, counted over every loop of one listener: the burst is logged once
// however many loops meet it.
struct AcceptFailures {
  std::atomic<std::uint64_t> count{0};
};

// Which of the per-worker loops takes the next connection. While the handler names a worker,
// only that worker's loop accepts: a connection that goes into the tunnel is then served where
// its session lives from its first byte, with no hand-off between threads. The other loops wait
// for their turn. A loop that finds another worker named wakes that one's loop before it waits,
// since the named loop may be waiting since an earlier name; and a loop that finds no name
// wakes every waiting loop. So one loop always accepts, and at most the one accept that each
// loop had started before a change goes to a worker that is no longer named.
struct AcceptTurns {
  explicit AcceptTurns(std::shared_ptr<SocksHandler> h) : handler(std::move(h)) {}

  // The loop on the named worker's context; none when nothing is named or no loop runs there.
  std::optional<std::size_t> named() const {
    const auto ex = handler->acceptor();
    if (!ex) return std::nullopt;
    auto* ctx = &asio::query(ex, asio::execution::context);
    for (std::size_t i = 0; i < contexts.size(); ++i) {
      if (contexts[i] == ctx) return i;
    }
    return std::nullopt;
  }

  // Returns once loop `mine` may accept. Cancellation ends the wait with an exception.
  asio::awaitable<void> wait_turn(std::size_t mine) {
    for (;;) {
      auto want = named();
      if (!want) {
        if (waiting.load() > 0) {
          for (std::size_t i = 0; i < turn.size(); ++i) {
            if (i != mine) turn[i].notify();
          }
        }
        co_return;
      }
      if (*want == mine) co_return;
      // Counted before the name is read again: a loop that clears the way after that read
      // sees the count and wakes this one.
      waiting.fetch_add(1);
      want = named();
      if (want && *want != mine) {
        turn[*want].notify();
        struct Uncount {
          std::atomic<int>& n;
          ~Uncount() { n.fetch_sub(1); }
        } uncount{waiting};
        co_await turn[mine].wait();
      } else {
        waiting.fetch_sub(1);
      }
    }
  }

  std::shared_ptr<SocksHandler> handler;
  std::vector<asio::execution_context*> contexts;  // by loop
  std::deque<core::Notify> turn;                   // by loop
  std::atomic<int> waiting{0};                     // loops waiting for their turn
};

// Accepts on `listener` until cancelled. An accepted connection is served on `place`; with no
// `place`, on the worker the handler names, else on the next worker in turn.
asio::awaitable<void> accept_loop(asio::ip::tcp::acceptor listener, std::shared_ptr<SocksHandler> handler,
                                  std::optional<asio::any_io_executor> place, std::shared_ptr<AcceptFailures> failures,
                                  std::shared_ptr<AcceptTurns> turns = {}, std::size_t mine = 0) {
  auto& log = core::log::get(LOG_TARGET);
  auto backoff = ACCEPT_BACKOFF_FIRST;
  // Made while descriptors are still to be had: the first timer of a context sets up its timer
  // service, which is no step to take for the first time when the process has run out.
  asio::steady_timer pause(listener.get_executor());
  // Whether this loop's last accept failed. Only such a loop ends the burst with its next
  // success: another loop's success may have taken the last descriptor just before a failure
  // that it is reported after.
  bool failing = false;
  for (;;) {
    if (turns) {
      bool cancelled = false;
      try {
        co_await turns->wait_turn(mine);
      } catch (const boost::system::system_error&) {
        cancelled = true;
      }
      if (cancelled) co_return;
    }
    core::SocketAddr peer;
    auto serve_on = place ? *place : handler->acceptor();
    if (!serve_on) serve_on = core::spread(listener.get_executor());
    auto [ec, client] = co_await listener.async_accept(serve_on, peer, core::use_nothrow);
    if (ec) {
      // Cancellation is the loop's task being dropped, not an accept failure.
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) co_return;
      // One line per burst of failures; the next success says how many there were.
      if (failures->count.fetch_add(1, std::memory_order_relaxed) == 0) log.error(ACCEPT_FAILED, ec.message());
      failing = true;
      pause.expires_after(backoff);
      if (auto [wait_ec] = co_await pause.async_wait(core::use_nothrow); wait_ec) co_return;
      backoff = std::min(backoff * 2, ACCEPT_BACKOFF_MAX);
      continue;
    }
    if (std::exchange(failing, false)) {
      if (const auto n = failures->count.exchange(0, std::memory_order_relaxed); n > 0) {
        log.info("accepting again after {} failed accepts", n);
      }
    }
    backoff = ACCEPT_BACKOFF_FIRST;
    auto ex = client.get_executor();
    core::Task::spawn(ex, handle_socks_connection(handler, std::move(client), peer));
  }
}

// Aborts the loops of the other workers when serve_socks ends.
struct OtherLoops {
  std::vector<core::Task> tasks;
  ~OtherLoops() {
    for (const auto& t : tasks) t.abort();
  }
};

}  // namespace

asio::awaitable<void> serve_socks(asio::ip::tcp::acceptor listener, std::shared_ptr<SocksHandler> handler) {
  auto failures = std::make_shared<AcceptFailures>();
  // On the program's workers every worker accepts from the listener, on a handle of its own, and
  // serves what it accepted: no hand-off before the handshake. The kernel wakes one waiting
  // worker per connection, in turn, so connections spread over the workers; while the handler
  // names one worker (AcceptTurns), that worker's loop alone accepts.
  auto* pool = core::Workers::of(listener.get_executor());
  auto* own = core::single_runner_context(listener.get_executor());
  OtherLoops others;
  std::optional<asio::any_io_executor> own_place;
  std::shared_ptr<AcceptTurns> turns;
  std::size_t own_index = 0;
  if (pool != nullptr && own != nullptr && pool->size() > 1) {
    // Complete before any loop starts: the loops read it from their own threads.
    turns = std::make_shared<AcceptTurns>(handler);
    for (std::size_t i = 0; i < pool->size(); ++i) {
      turns->contexts.push_back(&pool->context(i));
      turns->turn.emplace_back();
    }
    for (std::size_t i = 0; i < pool->size(); ++i) {
      auto ex = pool->executor(i);
      if (&pool->context(i) == own) {
        own_place = ex;
        own_index = i;
        continue;
      }
      auto shared = core::share_listener(listener, ex);
      if (!shared) break;
      others.tasks.push_back(core::Task::spawn(ex, accept_loop(std::move(*shared), handler, ex, failures, turns, i)));
    }
    // Without a handle for every worker (out of descriptors, or a system that cannot share
    // one), one loop hands each connection on in turn, as where there is no pool.
    if (others.tasks.size() + 1 < pool->size()) {
      for (const auto& t : others.tasks) t.abort();
      others.tasks.clear();
      own_place.reset();
      turns.reset();
    }
  }
  co_await accept_loop(std::move(listener), std::move(handler), own_place, std::move(failures), std::move(turns),
                       own_index);
}

asio::awaitable<void> handle_socks_connection(std::shared_ptr<SocksHandler> handler, asio::ip::tcp::socket client,
                                              core::SocketAddr peer) {
  auto request = co_await socks5_handshake(client);
  if (!request) {
    core::log::get(LOG_TARGET).debug(HANDSHAKE_FAILED, peer, request.error());
    co_return;
  }
  if (auto* connect = std::get_if<SocksRequest::Connect>(&request->value)) {
    co_await handler->on_connect(std::move(client), peer, std::move(connect->target));
  } else {
    co_await handler->on_udp_associate(std::move(client), peer);
  }
}

}  // namespace masque::engine
