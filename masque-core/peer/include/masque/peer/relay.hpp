#pragma once
// The two-way copy between a TCP socket and a tunnel stream, shared by the node and the
// forwarding client: each direction ends with a half-close, a failure ends both.

#include <memory>

#include "masque/core/asio.hpp"
#include "masque/core/tunnel.hpp"

namespace masque::peer {

// Relays until both directions ended or one failed. `frame_len` > 0 wraps the stream in the
// padding framing first.
asio::awaitable<void> relay_tcp_stream(asio::ip::tcp::socket tcp, core::TunnelStream stream, std::size_t frame_len);
// The same relay for a caller with nothing to do after it: it runs on `ex`, and `keep` is held
// until both directions have ended.
void start_relay_tcp_stream(const asio::any_io_executor& ex, asio::ip::tcp::socket tcp, core::TunnelStream stream,
                            std::size_t frame_len, std::shared_ptr<void> keep);

}  // namespace masque::peer
