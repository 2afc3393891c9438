// UdpEndpoint: a 4 MiB receive buffer, batched sends through UdpBatchSender, and waiters for
// writability when the socket is full.
#include "masque/internal/quic/udp_endpoint.hpp"

namespace masque::core::quic {

namespace {
// The kernel's default receive buffer (about 208 KiB) overflows under a burst of GSO batches on
// a fast path, and each dropped datagram costs the sender a congestion backoff. The kernel caps
// the request at its own maximum; a smaller buffer than asked for is no error.
constexpr int RECEIVE_BUFFER_BYTES = 4 * 1024 * 1024;
}  // namespace

UdpEndpoint::UdpEndpoint(asio::ip::udp::socket socket) : socket_(std::move(socket)) {
  SystemError ec;
  local_ = socket_.local_endpoint(ec);
  socket_.non_blocking(true, ec);
  socket_.set_option(asio::socket_base::receive_buffer_size(RECEIVE_BUFFER_BYTES), ec);
  prepare_udp_socket(socket_.native_handle());
}

UdpBatchSender::Outcome UdpEndpoint::send(const asio::ip::udp::endpoint& to, const std::uint8_t* data, std::size_t len,
                                          std::size_t segment) {
  if (!socket_.is_open()) return {0, asio::error::bad_descriptor};
  return sender_.send(socket_.native_handle(), to, data, len, segment);
}

void UdpEndpoint::when_writable(std::function<void()> f) {
  writable_waiters_.push_back(std::move(f));
  if (wait_armed_) return;
  wait_armed_ = true;
  auto self = shared_from_this();
  socket_.async_wait(asio::socket_base::wait_write, [self](const SystemError&) {
    self->wait_armed_ = false;
    auto waiters = std::move(self->writable_waiters_);
    self->writable_waiters_.clear();
    for (auto& w : waiters) w();
  });
}

void UdpEndpoint::close() {
  SystemError ignored;
  socket_.close(ignored);
}

}  // namespace masque::core::quic
