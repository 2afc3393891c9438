#pragma once
// The TLS server-name peek: reads the start of a client's byte stream (kept for the relay) and
// extracts the server name of its ClientHello.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "masque/core/asio.hpp"

namespace masque::engine {

// Longest delay the peek may add to a connection.
inline constexpr std::chrono::milliseconds SNI_PEEK_TIMEOUT{1500};
// Largest single read of the peek.
inline constexpr std::size_t SNI_PEEK_READ = 2048;
// The peek reads no more once more than this many bytes are buffered (just above the largest
// TLS record with its header).
inline constexpr std::size_t SNI_PEEK_BUFFER_LIMIT = 16452;

// What the bytes read so far say.
struct SniPeekState {
  bool done = false;                // no more reading: `name` is the outcome
  std::optional<std::string> name;  // the server name, when done with one
};

// Examines the buffered start of the stream: done with or without a name, or not yet.
SniPeekState examine_sni_prefix(std::span<const std::uint8_t> buffered);

// The host_name of the first server_name entry of a ClientHello body (starting at its version
// field). Names of 1 to 253 bytes must be ASCII; longer ones only valid UTF-8.
std::optional<std::string> parse_client_hello_sni(std::span<const std::uint8_t> body);

}  // namespace masque::engine
