#include "quic/udp_endpoint.hpp"

namespace masque::core::quic {

UdpEndpoint::UdpEndpoint(asio::ip::udp::socket socket) : socket_(std::move(socket)) {
  SystemError ec;
  local_ = socket_.local_endpoint(ec);
  socket_.non_blocking(true, ec);
  enable_gro(socket_.native_handle());
}

UdpBatchSender::Outcome UdpEndpoint::send(const asio::ip::udp::endpoint& to,
                                          const std::uint8_t* data, std::size_t len,
                                          std::size_t segment) {
  if (!socket_.is_open()) return {0, EBADF};
  return sender_.send(socket_.native_handle(), to.data(), static_cast<socklen_t>(to.size()), data,
                      len, segment);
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
