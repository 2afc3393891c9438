// The accept loop and the per-connection task: failed accepts back off from 50 ms to 1 s and are
// logged once per burst; a request goes to the SocksHandler.
#include "masque/engine/proxy.hpp"

#include "masque/core/async.hpp"
#include "masque/core/log.hpp"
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

}  // namespace

asio::awaitable<void> serve_socks(asio::ip::tcp::acceptor listener, std::shared_ptr<SocksHandler> handler) {
  auto& log = core::log::get(LOG_TARGET);
  // Failures since the last accepted connection, and the next pause.
  std::uint64_t failures = 0;
  auto backoff = ACCEPT_BACKOFF_FIRST;
  // Made while descriptors are still to be had: the first timer of a context sets up its timer
  // service, which is no step to take for the first time when the process has run out.
  asio::steady_timer pause(listener.get_executor());
  for (;;) {
    core::SocketAddr peer;
    auto [ec, client] =
        co_await listener.async_accept(handler->place(listener.get_executor()), peer, core::use_nothrow);
    if (ec) {
      // Cancellation is the loop's task being dropped, not an accept failure.
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) co_return;
      // One line per burst of failures; the next success says how many there were.
      if (failures++ == 0) log.error(ACCEPT_FAILED, ec.message());
      pause.expires_after(backoff);
      if (auto [wait_ec] = co_await pause.async_wait(core::use_nothrow); wait_ec) co_return;
      backoff = std::min(backoff * 2, ACCEPT_BACKOFF_MAX);
      continue;
    }
    if (failures > 0) log.info("accepting again after {} failed accepts", std::exchange(failures, 0));
    backoff = ACCEPT_BACKOFF_FIRST;
    auto ex = client.get_executor();
    core::Task::spawn(ex, handle_socks_connection(handler, std::move(client), peer));
  }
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
