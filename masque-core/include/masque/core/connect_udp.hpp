#pragma once
// The wire forms of connect-udp on HTTP/3 (RFC 9297, RFC 9298): HTTP/3 datagrams, and the
// capsules of the request stream read as its chunks arrive. Pure codecs: no I/O.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "masque/core/byte_queue.hpp"
#include "masque/core/bytes.hpp"

namespace masque::core {

// The largest UDP payload.
inline constexpr std::size_t MAX_UDP_PAYLOAD_SIZE = 65535;

// An HTTP/3 datagram of the connect-udp request stream `stream_id`: its quarter stream id,
// context id 0, then the UDP payload.
Bytes encode_h3_datagram(std::uint64_t stream_id, std::span<const std::uint8_t> payload);
// Bytes that encode_h3_datagram puts in front of the UDP payload.
std::size_t h3_datagram_overhead(std::uint64_t stream_id);

struct H3Datagram {
  std::uint64_t stream_id = 0;  // four times the quarter stream id
  std::uint64_t context_id = 0;
  std::span<const std::uint8_t> payload;
};
// A received HTTP/3 datagram; std::nullopt when it ends inside its ids, or when its quarter
// stream id names a stream beyond the largest stream id.
std::optional<H3Datagram> parse_h3_datagram(std::span<const std::uint8_t> datagram);

// The capsules of a connect-udp request stream, read as its chunks arrive. Yields the UDP
// payload of each DATAGRAM capsule with context id 0 and skips every other capsule (other
// types, other context ids, a DATAGRAM capsule longer than any UDP payload); a skipped capsule
// is dropped as its bytes arrive, never held whole.
class CapsuleReader {
 public:
  void push(Bytes chunk) { buf_.push(std::move(chunk)); }
  // The next UDP payload; std::nullopt until more bytes arrive.
  std::optional<Bytes> next();
  // Bytes held: what was pushed and not yet read or skipped.
  std::size_t buffered() const { return buf_.size(); }
  // Capsules skipped so far.
  std::uint64_t skipped() const { return skipped_; }

 private:
  ByteQueue buf_;
  // Bytes of the capsule being skipped that are still to come.
  std::uint64_t skip_ = 0;
  std::uint64_t skipped_ = 0;
};

}  // namespace masque::core
