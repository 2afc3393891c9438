#pragma once
// Byte relays of a CONNECT: client <-> tunnel stream, and client <-> direct TCP connection.

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "masque/core/asio.hpp"
#include "masque/core/tunnel.hpp"

namespace masque::engine {

// Time the second direction of a tunnel relay may still run after the first has ended.
inline constexpr std::chrono::seconds RELAY_GRACE{60};
// Largest client read; each read travels as one chunk, so the tunnel sees the client's reads.
inline constexpr std::size_t CLIENT_READ_SIZE = 16384;
// Buffer of each direction of the direct relay.
inline constexpr std::size_t DIRECT_COPY_BUFFER = 8192;

// Client bytes into the tunnel until the client's end of input (which finishes the send half)
// or an error.
asio::awaitable<void> copy_client_to_tunnel(std::shared_ptr<asio::ip::tcp::socket> client,
                                            std::unique_ptr<core::TunnelSendHalf> send);
// Tunnel chunks to the client until the stream ends, then half-closes the client; a stream that
// fails resets the client's connection instead.
asio::awaitable<void> copy_tunnel_to_client(std::unique_ptr<core::TunnelRecvHalf> recv,
                                            std::shared_ptr<asio::ip::tcp::socket> client);

// Sends `prefetch` first, then copies both directions; once one ends the other gets `grace`
// more and is then cut off. `padding_frame_len` 0 uses the halves bare. Never fails.
asio::awaitable<void> relay_tunnel(asio::ip::tcp::socket client, core::TunnelStream stream,
                                   std::vector<std::uint8_t> prefetch, std::uint64_t padding_frame_len,
                                   std::chrono::steady_clock::duration grace = RELAY_GRACE);

// Copies both directions until both have ended (each end half-closes the other socket) or
// either fails.
asio::awaitable<void> relay_direct(asio::ip::tcp::socket client, asio::ip::tcp::socket outgoing);

}  // namespace masque::engine
