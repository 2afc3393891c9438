// The socket-to-stream copy: waits until the socket is readable, then reads synchronously into
// scratch storage; the end of the socket finishes the stream.
#include "masque/core/socket_to_stream.hpp"

#include <optional>

#include "masque/core/padding.hpp"

namespace masque::core {

namespace {

// The synchronous calls below never block: the socket is non-blocking for synchronous calls only.
void make_non_blocking(asio::ip::tcp::socket& s) {
  if (!s.non_blocking()) {
    SystemError ignored;
    s.non_blocking(true, ignored);
  }
}

// The wait until `s` is readable. A deferred operation adds no frame of its own to a connection
// that waits for hours.
auto readable(asio::ip::tcp::socket& s) {
  return s.async_wait(asio::ip::tcp::socket::wait_read, asio::as_tuple(asio::deferred));
}

}  // namespace

asio::awaitable<std::pair<SystemError, std::span<std::uint8_t>>> read_ready(asio::ip::tcp::socket& from,
                                                                            ScratchBuffer scratch, bool& drained) {
  make_non_blocking(from);
  for (;;) {
    if (drained) {
      auto [wec] = co_await readable(from);
      if (wec) co_return std::pair(wec, std::span<std::uint8_t>());
      drained = false;
    }
    SystemError ec;
    const std::span<std::uint8_t> buf = scratch();
    const std::size_t n = from.read_some(asio::buffer(buf.data(), buf.size()), ec);
    if (would_block(ec)) {
      drained = true;
      continue;
    }
    drained = !ec && n < buf.size();
    co_return std::pair(ec, buf.first(ec ? 0 : n));
  }
}

asio::awaitable<std::pair<SystemError, Bytes>> read_ready(asio::ip::tcp::socket& from, PaddedReadRoom& room,
                                                          bool& drained) {
  make_non_blocking(from);
  for (;;) {
    if (drained) {
      auto [wec] = co_await readable(from);
      if (wec) co_return std::pair(wec, Bytes());
      drained = false;
    }
    SystemError ec;
    const auto bufs = room.buffers();
    const std::size_t n = from.read_some(bufs, ec);
    if (would_block(ec)) {
      room.release();
      drained = true;
      continue;
    }
    if (ec) {
      room.release();
      co_return std::pair(ec, Bytes());
    }
    drained = n < room.max();
    co_return std::pair(ec, room.take(n));
  }
}

asio::awaitable<SystemError> write_ready(asio::ip::tcp::socket& to, std::span<asio::const_buffer> buffers) {
  make_non_blocking(to);
  std::span<asio::const_buffer> rest = buffers;
  bool waited = false;
  while (!rest.empty()) {
    SystemError ec;
    std::size_t n = to.write_some(rest, ec);
    if (would_block(ec)) {
      auto [wec] = co_await to.async_wait(asio::ip::tcp::socket::wait_write, use_nothrow);
      if (wec) co_return wec;
      waited = true;
      continue;
    }
    if (ec) co_return ec;
    while (!rest.empty() && n >= rest.front().size()) {
      n -= rest.front().size();
      rest = rest.subspan(1);
    }
    if (!rest.empty()) rest.front() += n;
  }
  // The bytes are out; the caller goes on behind what else is ready on this thread. Without the
  // turn, a bulk transfer whose writes never block would hold the thread, and every other
  // connection on it, for as long as its data lasts.
  if (!waited) co_await asio::post(co_await asio::this_coro::executor, use_nothrow);
  co_return SystemError{};
}

asio::awaitable<CopyEnd> copy_socket_to_stream(asio::ip::tcp::socket& from, TunnelSendHalf& to, ScratchBuffer scratch,
                                               PaddedReads padded) {
  bool drained = false;
  // A padding sender gets its frames filled by the reads themselves.
  std::optional<PaddedReadRoom> room;
  if (const auto frame_len = to.frame_len(); frame_len > 0 && padded == PaddedReads::InPlace) {
    room.emplace(frame_len, scratch().size());
  }
  for (;;) {
    SystemError ec;
    Result<void> sent;
    if (room) {
      auto [rec, frames] = co_await read_ready(from, *room, drained);
      ec = rec;
      if (!ec) sent = co_await to.send_frames(std::move(frames));
    } else {
      auto [rec, data] = co_await read_ready(from, scratch, drained);
      ec = rec;
      if (!ec) sent = co_await to.send_copy(data);
    }
    if (ec == asio::error::eof) {
      auto finished = co_await to.finish();
      co_return finished ? CopyEnd::Finished : CopyEnd::FinishFailed;
    }
    if (ec) co_return CopyEnd::ReadFailed;
    if (!sent) co_return CopyEnd::SendFailed;
  }
}

}  // namespace masque::core
