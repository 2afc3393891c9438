// The CONNECT relays: a tunnel relay moves to its session's home with both copy tasks, and a failed
// tunnel stream resets the client; a direct relay ends on the first I/O error.
#include "masque/engine/relay.hpp"

#include "masque/core/async.hpp"
#include "masque/core/gather.hpp"
#include "masque/core/log.hpp"
#include "masque/core/padding.hpp"
#include "masque/core/socket_move.hpp"
#include "masque/core/socket_to_stream.hpp"

namespace masque::engine {

namespace {

using asio::ip::tcp;
using core::SystemError;

// The read buffer of copy_client_to_tunnel: one per worker thread, used only between two
// suspensions.
std::span<std::uint8_t> client_read_buffer() {
  thread_local std::array<std::uint8_t, CLIENT_READ_SIZE> buf;
  return buf;
}

// Closes the connection with a reset (RST) rather than an orderly end (FIN).
void abort_connection(tcp::socket& s) {
  SystemError ignored;
  s.set_option(asio::socket_base::linger(true, 0), ignored);
  s.close(ignored);
}

// Aborts the copy tasks if the relay itself is abandoned, so they do not outlive it.
struct AbortOnExit {
  core::Task& a;
  core::Task& b;
  ~AbortOnExit() {
    a.abort();
    b.abort();
  }
};

// One direction of the direct relay; an I/O error ends the whole relay (by exception, which
// cancels the other direction).
asio::awaitable<void> copy_direct(tcp::socket& from, tcp::socket& to) {
  std::array<std::uint8_t, DIRECT_COPY_BUFFER> buf;
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), core::use_nothrow);
    if (ec == asio::error::eof) break;
    if (ec) throw boost::system::system_error(ec);
    auto [wec, written] = co_await asio::async_write(to, asio::buffer(buf.data(), n), core::use_nothrow);
    if (wec) throw boost::system::system_error(wec);
  }
  SystemError ignored;
  to.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> copy_both_ways(tcp::socket& client, tcp::socket& outgoing) {
  using namespace asio::experimental::awaitable_operators;
  try {
    co_await core::serialised(copy_direct(client, outgoing) && copy_direct(outgoing, client));
  } catch (const boost::system::system_error&) {
    // The first I/O error ends the relay; the outcome is not used.
  }
}

}  // namespace

asio::awaitable<void> copy_client_to_tunnel(std::shared_ptr<tcp::socket> client,
                                            std::unique_ptr<core::TunnelSendHalf> send) {
  // Each read is copied (or padded) into a fresh chunk before the next suspension. Reads in
  // place measured slower here (one upload over HTTP/2: 0.92-0.97 in three A/Bs), while the
  // node's reads from targets gained (downloads 1.02-1.05).
  co_await core::copy_socket_to_stream(*client, *send, client_read_buffer, core::PaddedReads::Copied);
}

asio::awaitable<void> copy_tunnel_to_client(std::unique_ptr<core::TunnelRecvHalf> recv,
                                            std::shared_ptr<tcp::socket> client) {
  for (;;) {
    auto chunk = co_await recv->recv();
    if (!chunk) {
      // The stream failed (reset, or its connection lost): the client must not take what it got
      // for the whole answer, so it sees its connection reset instead of a clean end.
      abort_connection(*client);
      co_return;
    }
    if (!*chunk) break;
    // Chunks already in memory behind this one go out in the same write: one system call per
    // batch instead of one per (padded) frame. Nothing more is read from the tunnel meanwhile.
    const auto batch = core::gather_ready(std::move(**chunk), *recv);
    const auto ec = co_await core::write_chunks(*client, batch);
    if (ec) break;
  }
  SystemError ignored;
  client->shutdown(tcp::socket::shutdown_send, ignored);
}

namespace {

// Gives `other` until `grace` to end by itself, then aborts it: a plain timer beside the join,
// not a task of its own raced against it. A coroutine of its own, so the relay's frame, which
// every idle connection holds, has no room for the timer.
asio::awaitable<void> join_within(const core::Task& other, std::chrono::steady_clock::duration grace) {
  if (other.finished()) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, grace);
  timer.async_wait([other](const SystemError& ec) {
    if (!ec) other.abort();
  });
  co_await other.join();
}

asio::awaitable<void> relay_tunnel_here(tcp::socket client, core::TunnelStream stream,
                                        std::vector<std::uint8_t> prefetch, std::uint64_t padding_frame_len,
                                        std::chrono::steady_clock::duration grace) {
  auto [send, recv] = std::move(stream).split();
  if (padding_frame_len != 0) {
    core::check_padding_frame_len(padding_frame_len);
    send = std::make_unique<core::PaddedSender>(std::move(send), padding_frame_len);
    recv = std::make_unique<core::PaddedReceiver>(std::move(recv), padding_frame_len);
  }
  if (!prefetch.empty()) {
    auto flushed = co_await send->send(core::Bytes::take(std::move(prefetch)));
    if (!flushed)
      core::log::get("masque_engine").debug("prefetch flush into tunnel failed: {}", flushed.error().display());
  }
  // An empty prefetch still has the capacity reserved for it, which would stay in this frame for
  // as long as the relay runs.
  std::vector<std::uint8_t>().swap(prefetch);

  // Both copies touch the client socket: one strand (or the one thread of a worker) keeps its
  // operations apart.
  auto strand = core::serial_executor(co_await asio::this_coro::executor);
  auto shared_client = std::make_shared<tcp::socket>(std::move(client));
  // Told when either copy ends: one wait here instead of two joins raced in a parallel group,
  // whose frames an idle connection would hold all along.
  auto ended = std::make_shared<core::Notify>();
  auto up = core::Task::spawn(strand, copy_client_to_tunnel(shared_client, std::move(send)), ended);
  auto down = core::Task::spawn(strand, copy_tunnel_to_client(std::move(recv), shared_client), ended);
  shared_client.reset();
  AbortOnExit abort_on_exit{up, down};

  co_await ended->wait();
  co_await join_within(up.finished() ? down : up, grace);
}

asio::awaitable<void> relay_tunnel_at_home(tcp::socket client, core::TunnelStream stream,
                                           std::vector<std::uint8_t> prefetch, std::uint64_t padding_frame_len,
                                           std::chrono::steady_clock::duration grace, asio::any_io_executor home) {
  auto relay = relay_tunnel_here(core::move_socket(std::move(client), home), std::move(stream), std::move(prefetch),
                                 padding_frame_len, grace);
  co_await asio::co_spawn(home, std::move(relay), asio::use_awaitable);
}

}  // namespace

// Not a coroutine itself: on the session's home the relay's own frame is then the only one an
// idle connection holds here.
asio::awaitable<void> relay_tunnel(tcp::socket client, core::TunnelStream stream, std::vector<std::uint8_t> prefetch,
                                   std::uint64_t padding_frame_len, std::chrono::steady_clock::duration grace) {
  // On the session's home a chunk goes from the client socket into the session and back
  // without a hand-off between threads.
  auto home = stream.home();
  if (!core::away_from(home)) {
    return relay_tunnel_here(std::move(client), std::move(stream), std::move(prefetch), padding_frame_len, grace);
  }
  return relay_tunnel_at_home(std::move(client), std::move(stream), std::move(prefetch), padding_frame_len, grace,
                              std::move(home));
}

asio::awaitable<void> relay_direct(tcp::socket client, tcp::socket outgoing) {
  // Both directions touch both sockets: one strand keeps their operations apart.
  auto strand = core::serial_executor(co_await asio::this_coro::executor);
  co_await asio::co_spawn(strand, copy_both_ways(client, outgoing), asio::use_awaitable);
}

}  // namespace masque::engine
