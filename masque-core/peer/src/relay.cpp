// The two-way copy between a TCP socket and a tunnel stream.
#include "masque/peer/relay.hpp"

#include "masque/core/async.hpp"
#include "masque/core/gather.hpp"
#include "masque/core/padding.hpp"
#include "masque/core/socket_to_stream.hpp"

namespace masque::peer {

namespace {

// Bytes read from the TCP side per step.
constexpr std::size_t RELAY_CHUNK = 64 * 1024;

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
    const auto batch = core::gather_ready(std::move(**chunk), from);
    if (co_await core::write_chunks(to, batch)) throw RelayAbort{};
  }
}

// The read buffer of tcp_to_stream: one per thread, used only between two suspensions, so an
// idle connection holds none.
std::span<std::uint8_t> relay_read_buffer() {
  thread_local std::vector<std::uint8_t> buf(RELAY_CHUNK);
  return buf;
}

asio::awaitable<void> tcp_to_stream(asio::ip::tcp::socket& from, core::TunnelSendHalf& to) {
  const auto end = co_await core::copy_socket_to_stream(from, to, relay_read_buffer);
  if (end != core::CopyEnd::Finished) throw RelayAbort{};
}

std::pair<std::unique_ptr<core::TunnelSendHalf>, std::unique_ptr<core::TunnelRecvHalf>> halves(
    core::TunnelStream stream, std::size_t frame_len) {
  if (frame_len > 0) stream = core::pad_stream(std::move(stream), frame_len);
  return std::move(stream).split();
}

}  // namespace

asio::awaitable<void> relay_tcp_stream(asio::ip::tcp::socket tcp, core::TunnelStream stream, std::size_t frame_len) {
  auto [send, recv] = halves(std::move(stream), frame_len);
  try {
    auto directions = core::both(stream_to_tcp(*recv, tcp), tcp_to_stream(tcp, *send));
    co_await std::move(directions);
  } catch (const RelayAbort&) {
  } catch (const boost::system::system_error&) {
  }
}

void start_relay_tcp_stream(const asio::any_io_executor& ex, asio::ip::tcp::socket tcp, core::TunnelStream stream,
                            std::size_t frame_len, std::shared_ptr<void> keep) {
  // What the two directions use, freed (in the order of relay_tcp_stream's frame) once both
  // have ended.
  struct Ends {
    std::shared_ptr<void> keep;
    asio::ip::tcp::socket tcp;
    std::unique_ptr<core::TunnelSendHalf> send;
    std::unique_ptr<core::TunnelRecvHalf> recv;
  };
  auto [send, recv] = halves(std::move(stream), frame_len);
  auto ends = std::make_shared<Ends>(Ends{std::move(keep), std::move(tcp), std::move(send), std::move(recv)});
  // A failure ends both directions; which one it was does not matter here.
  auto done = asio::bind_executor(ex, [ends](std::exception_ptr) {});
  core::start_both(stream_to_tcp(*ends->recv, ends->tcp), tcp_to_stream(ends->tcp, *ends->send), std::move(done));
}

}  // namespace masque::peer
