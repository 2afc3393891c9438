// The accept loop and the per-connection task: failed accepts back off from 50 ms to 1 s and are
// logged once per burst; a request goes to the SocksHandler.
#include "masque/engine/proxy.hpp"

#include "masque/core/async.hpp"
#include "masque/core/log.hpp"
#include "masque/core/socket_move.hpp"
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

// Failures since the last accepted connection, and the next pause: kept when the loop moves.
struct AcceptBackoff {
  std::uint64_t failures = 0;
  std::chrono::milliseconds next = ACCEPT_BACKOFF_FIRST;
};

// Accepts on the listener's own context until the handler wants the loop elsewhere, and says
// where; nothing once the loop's task is dropped.
asio::awaitable<std::optional<asio::any_io_executor>> accept_here(asio::ip::tcp::acceptor& listener,
                                                                  std::shared_ptr<SocksHandler> handler,
                                                                  AcceptBackoff& backoff) {
  const auto here = listener.get_executor();
  auto* const here_ctx = core::single_runner_context(here);
  // Connections accepted onto this thread and still in their handshake. While there is none and
  // this is the accept home, the next one is served here: no hand-off between threads on its way
  // into the tunnel. In a burst the others are placed by the handler, so handshakes spread over
  // the workers.
  auto handshaking = std::make_shared<std::atomic<int>>(0);
  auto& log = core::log::get(LOG_TARGET);
  // Made while descriptors are still to be had: the first timer of a context sets up its timer
  // service, which is no step to take for the first time when the process has run out.
  asio::steady_timer pause(listener.get_executor());
  for (;;) {
    core::SocketAddr peer;
    // Where sockets can move, the choice is made once the connection is there: the handshake of
    // the one before is over by then, when connections come one at a time.
    const bool movable = here_ctx != nullptr && core::sockets_can_move();
    auto [ec, client] = co_await listener.async_accept(movable ? here : handler->place(here), peer, core::use_nothrow);
    if (ec) {
      // Cancellation is the loop's task being dropped, not an accept failure.
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) co_return std::nullopt;
      // One line per burst of failures; the next success says how many there were.
      if (backoff.failures++ == 0) log.error(ACCEPT_FAILED, ec.message());
      pause.expires_after(backoff.next);
      if (auto [wait_ec] = co_await pause.async_wait(core::use_nothrow); wait_ec) co_return std::nullopt;
      backoff.next = std::min(backoff.next * 2, ACCEPT_BACKOFF_MAX);
      continue;
    }
    if (backoff.failures > 0) log.info("accepting again after {} failed accepts", std::exchange(backoff.failures, 0));
    backoff.next = ACCEPT_BACKOFF_FIRST;
    const bool keep = movable && handshaking->load() == 0 &&
                      core::single_runner_context(handler->accept_home()) == here_ctx;
    if (movable && !keep) client = core::move_socket(std::move(client), handler->place(here));
    auto ex = client.get_executor();
    if (keep) ++*handshaking;
    core::Task::spawn(ex, handle_socks_connection(handler, std::move(client), peer, keep ? handshaking : nullptr));
    if (auto next = handler->accept_home(); next && core::away_from(next)) co_return next;
  }
}

}  // namespace

asio::awaitable<void> serve_socks(asio::ip::tcp::acceptor listener, std::shared_ptr<SocksHandler> handler) {
  AcceptBackoff backoff;
  std::optional<asio::any_io_executor> next = co_await accept_here(listener, handler, backoff);
  // The loop follows the handler's accept home (the worker of the tunnel session in use, say):
  // accepted there, a connection is served on the thread that accepted it. This frame waits on
  // the context it started on; a move costs one hop each way.
  while (next) {
    listener = core::move_acceptor(std::move(listener), *next);
    next = co_await asio::co_spawn(listener.get_executor(), accept_here(listener, handler, backoff),
                                   asio::use_awaitable);
  }
}

asio::awaitable<void> handle_socks_connection(std::shared_ptr<SocksHandler> handler, asio::ip::tcp::socket client,
                                              core::SocketAddr peer, std::shared_ptr<std::atomic<int>> handshaking) {
  // Counted off when the handshake ends, aborted too.
  struct Uncount {
    std::shared_ptr<std::atomic<int>> count;
    void now() {
      if (count) --*std::exchange(count, nullptr);
    }
    ~Uncount() { now(); }
  } uncount{std::move(handshaking)};
  auto request = co_await socks5_handshake(client);
  uncount.now();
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
