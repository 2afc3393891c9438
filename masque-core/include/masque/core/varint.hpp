#pragma once
// QUIC variable-length integers and the DATAGRAM capsules of connect-udp that are built on them.
// Pure codecs: no I/O, no state beyond the buffer they are given.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "masque/core/byte_queue.hpp"
#include "masque/core/bytes.hpp"
#include "masque/core/error.hpp"

namespace masque::core {

// Largest value a varint can carry (2^62 - 1).
inline constexpr std::uint64_t VARINT_MAX = (std::uint64_t{1} << 62) - 1;

// Appends the shortest encoding of `value`; a value above VARINT_MAX stops the process.
void encode_varint(std::uint64_t value, std::vector<std::uint8_t>& out);
// Reads one varint at `cursor` and moves the cursor past it. Any encoding length is accepted.
// After a failure the cursor is meaningless.
Result<std::uint64_t> decode_varint(std::span<const std::uint8_t> bytes, std::size_t& cursor);

// Capsule type of DATAGRAM capsules.
inline constexpr std::uint64_t CAPSULE_DATAGRAM = 0x00;

struct Capsule {
  std::uint64_t capsule_type = 0;
  // Slice of the receive buffer.
  Bytes value;
};

// The DATAGRAM capsule (context id 0) carrying one UDP payload.
Bytes encode_datagram_capsule(std::span<const std::uint8_t> payload);
// Removes one complete capsule from the front of `buffer`; std::nullopt (and nothing consumed)
// while more bytes are needed. Never fails.
std::optional<Capsule> take_capsule(ByteQueue& buffer);
// The UDP payload of a DATAGRAM capsule with context id 0, as a slice of its value.
Result<Bytes> datagram_payload(const Capsule& capsule);

}  // namespace masque::core
