#include "relay.hpp"

#include "masque/core/padding.hpp"

namespace masque::node {

namespace {

// Bytes read from the TCP side per step.
constexpr std::size_t RELAY_CHUNK = 16 * 1024;
// Limits of one gathered write towards the target.
constexpr std::size_t GATHER_CHUNKS = 64;
constexpr std::size_t GATHER_BYTES = 256 * 1024;

struct RelayAbort {};

asio::awaitable<void> stream_to_tcp(core::TunnelRecvHalf& from, asio::ip::tcp::socket& to) {
  for (;;) {
    auto chunk = co_await from.recv();
    if (!chunk) throw RelayAbort{};
    if (!*chunk) {
      core::SystemError ignored;
      to.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
      co_return;
    }
    // Chunks already in memory (e.g. many padded frames of one read) go out in one write.
    std::vector<core::Bytes> batch;
    batch.push_back(std::move(**chunk));
    std::size_t bytes = batch.back().size();
    while (batch.size() < GATHER_CHUNKS && bytes < GATHER_BYTES) {
      auto more = from.try_recv();
      if (!more) break;
      bytes += more->size();
      batch.push_back(std::move(*more));
    }
    std::vector<asio::const_buffer> buffers;
    buffers.reserve(batch.size());
    for (const auto& b : batch) buffers.emplace_back(b.data(), b.size());
    auto [ec, n] = co_await asio::async_write(to, buffers, core::use_nothrow);
    if (ec) throw RelayAbort{};
  }
}

asio::awaitable<void> tcp_to_stream(asio::ip::tcp::socket& from, core::TunnelSendHalf& to) {
  std::vector<std::uint8_t> buf(RELAY_CHUNK);
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), core::use_nothrow);
    if (ec == asio::error::eof) {
      if (!co_await to.finish()) throw RelayAbort{};
      co_return;
    }
    if (ec) throw RelayAbort{};
    if (!co_await to.send(core::Bytes::copy(std::span(buf.data(), n)))) throw RelayAbort{};
  }
}

}  // namespace

asio::awaitable<void> relay_tcp_stream(asio::ip::tcp::socket tcp, core::TunnelStream stream,
                                       std::size_t frame_len) {
  using namespace asio::experimental::awaitable_operators;
  if (frame_len > 0) stream = core::pad_stream(std::move(stream), frame_len);
  auto [send, recv] = std::move(stream).split();
  try {
    co_await (stream_to_tcp(*recv, tcp) && tcp_to_stream(tcp, *send));
  } catch (const RelayAbort&) {
  } catch (const boost::system::system_error&) {
  }
}

}  // namespace masque::node
