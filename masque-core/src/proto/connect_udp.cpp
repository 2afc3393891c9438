// The HTTP/3 datagram codec (quarter stream id, context id 0) and CapsuleReader, which skips other
// capsules, and one too long for a UDP payload, without holding them.
#include "masque/core/connect_udp.hpp"

#include <array>

#include "masque/core/varint.hpp"

namespace masque::core {

namespace {

// Capsule type and length, each at most 8 bytes.
constexpr std::size_t MAX_CAPSULE_HEADER = 16;
// A DATAGRAM capsule's value: the context id (at most 8 bytes) and a UDP payload.
constexpr std::uint64_t MAX_DATAGRAM_CAPSULE = 8 + MAX_UDP_PAYLOAD_SIZE;
// Stream ids end at 2^62 - 1, so quarter stream ids at a quarter of that.
constexpr std::uint64_t MAX_QUARTER_STREAM_ID = VARINT_MAX >> 2;

}  // namespace

// The shift drops the two low bits, so the id must be a multiple of four. Stream 4 gives the bytes
// 01 00 and then the payload.
Bytes encode_h3_datagram(std::uint64_t stream_id, std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out;
  out.reserve(h3_datagram_overhead(stream_id) + payload.size());
  encode_varint(stream_id >> 2, out);
  out.push_back(0x00);  // context id 0: a UDP payload
  out.insert(out.end(), payload.begin(), payload.end());
  return Bytes::take(std::move(out));
}

// Stream 252 has quarter id 63, one byte, so the overhead is 2; stream 256 has 64, two bytes, so
// it is 3.
std::size_t h3_datagram_overhead(std::uint64_t stream_id) {
  std::vector<std::uint8_t> quarter;
  encode_varint(stream_id >> 2, quarter);
  return quarter.size() + 1;
}

std::optional<H3Datagram> parse_h3_datagram(std::span<const std::uint8_t> datagram) {
  std::size_t pos = 0;
  auto quarter = decode_varint(datagram, pos);
  // The limit keeps the shift back to a stream id within the varint range.
  if (!quarter || *quarter > MAX_QUARTER_STREAM_ID) return std::nullopt;
  auto context = decode_varint(datagram, pos);
  if (!context) return std::nullopt;
  return H3Datagram{*quarter << 2, *context, datagram.subspan(pos)};
}

// Returns the next UDP payload, or nothing until more bytes are buffered.
std::optional<Bytes> CapsuleReader::next() {
  for (;;) {
    if (skip_ > 0) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(skip_, buf_.size()));
      buf_.skip(n);
      skip_ -= n;
      if (skip_ > 0) return std::nullopt;
    }
    std::array<std::uint8_t, MAX_CAPSULE_HEADER> head{};
    const std::span<const std::uint8_t> view(head.data(), buf_.peek(head));
    std::size_t pos = 0;
    auto type = decode_varint(view, pos);
    if (!type) return std::nullopt;
    auto length = decode_varint(view, pos);
    if (!length) return std::nullopt;
    if (*type == CAPSULE_DATAGRAM && *length <= MAX_DATAGRAM_CAPSULE) {
      // pos was read from this buffer, so the subtraction cannot wrap; the header stays in place
      // until the value is complete.
      if (*length > buf_.size() - pos) return std::nullopt;
      buf_.skip(pos);
      const Capsule capsule{*type, buf_.take(static_cast<std::size_t>(*length))};
      if (auto payload = datagram_payload(capsule)) return std::move(*payload);
      ++skipped_;
      continue;
    }
    buf_.skip(pos);
    // Other capsules are dropped as their bytes arrive, so a huge length costs no memory.
    skip_ = *length;
    ++skipped_;
  }
}

}  // namespace masque::core
