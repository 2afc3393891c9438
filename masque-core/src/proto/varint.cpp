// The varint codec (shortest form on encoding; a value past 2^62 - 1 is a programming error) and
// DATAGRAM capsules with context id 0.
#include "masque/core/varint.hpp"

#include <array>

namespace masque::core {

namespace {

constexpr std::string_view VARINT_RANGE = "value exceeds QUIC varint range";
constexpr std::string_view VARINT_TRUNCATED = "varint: truncated";
constexpr std::string_view DATAGRAM_WRONG_TYPE = "expected DATAGRAM capsule, got type {:#x}";
constexpr std::string_view DATAGRAM_NO_CONTEXT = "datagram: missing context id";
constexpr std::string_view DATAGRAM_BAD_CONTEXT = "datagram: non-zero context id {}";

// Type and length, each at most 8 bytes.
constexpr std::size_t MAX_CAPSULE_HEADER = 16;

// Appends the low `n` bytes of `value`, highest first, with the length mark in the top two bits of
// the first. Those bits must be clear in `value`: 300 with n 2 and prefix 0x40 becomes 0x41 0x2C.
void put_be(std::uint64_t value, std::size_t n, std::uint8_t prefix, std::vector<std::uint8_t>& out) {
  for (std::size_t i = 0; i < n; ++i) {
    auto b = static_cast<std::uint8_t>(value >> (8 * (n - 1 - i)));
    if (i == 0) b |= prefix;
    out.push_back(b);
  }
}

}  // namespace

void encode_varint(std::uint64_t value, std::vector<std::uint8_t>& out) {
  if (value > VARINT_MAX) fatal_bug(VARINT_RANGE);
  // The length mark takes two bits, so 1, 2, 4 and 8 bytes hold 6, 14, 30 and 62 bits: 63 takes
  // one byte, 64 takes two.
  if (value < 64) {
    put_be(value, 1, 0x00, out);
  } else if (value < 16384) {
    put_be(value, 2, 0x40, out);
  } else if (value < (std::uint64_t{1} << 30)) {
    put_be(value, 4, 0x80, out);
  } else {
    put_be(value, 8, 0xC0, out);
  }
}

// Moves `cursor` past the varint only on success; after a failure it still points at the start.
Result<std::uint64_t> decode_varint(std::span<const std::uint8_t> bytes, std::size_t& cursor) {
  if (cursor >= bytes.size()) return fail(TunnelError::other(std::string(VARINT_TRUNCATED)));
  const std::size_t start = cursor;
  const std::uint8_t first = bytes[start];
  // The top two bits give the length as a power of two: 0x41 has 01 there, so 2 bytes.
  const std::size_t n = std::size_t{1} << (first >> 6);
  if (bytes.size() - start < n) return fail(TunnelError::other(std::string(VARINT_TRUNCATED)));
  std::uint64_t value = first & 0x3F;
  // For 0x41 0x2C, 1 becomes (1 << 8) | 0x2C = 300. Longer forms than needed are accepted too:
  // 0x40 0x05 reads as 5.
  for (std::size_t i = 1; i < n; ++i) value = (value << 8) | bytes[start + i];
  cursor = start + n;
  return value;
}

Bytes encode_datagram_capsule(std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out;
  out.reserve(payload.size() + 9);
  encode_varint(CAPSULE_DATAGRAM, out);
  // The length counts the context id byte as well: a payload of 1200 bytes is announced as 1201.
  encode_varint(payload.size() + 1, out);
  out.push_back(0x00);  // context id 0
  out.insert(out.end(), payload.begin(), payload.end());
  return Bytes::take(std::move(out));
}

// Returns nothing until the whole capsule has arrived, and consumes nothing before that, so the
// caller can add bytes and call again.
std::optional<Capsule> take_capsule(ByteQueue& buffer) {
  std::array<std::uint8_t, MAX_CAPSULE_HEADER> head{};
  const std::size_t have = buffer.peek(head);
  // Limited to the bytes really present; otherwise the zeroes filling `head` would be read as
  // varints.
  const std::span<const std::uint8_t> view(head.data(), have);
  std::size_t pos = 0;
  auto type = decode_varint(view, pos);
  if (!type) return std::nullopt;
  auto length = decode_varint(view, pos);
  if (!length) return std::nullopt;
  // `buffer` still includes the header here, so `pos` is taken off; it cannot exceed the size, as
  // it lies within the peeked bytes.
  if (*length > buffer.size() - pos) return std::nullopt;
  buffer.skip(pos);
  return Capsule{*type, buffer.take(static_cast<std::size_t>(*length))};
}

Result<Bytes> datagram_payload(const Capsule& capsule) {
  if (capsule.capsule_type != CAPSULE_DATAGRAM)
    return fail(TunnelError::other(fmt::format(DATAGRAM_WRONG_TYPE, capsule.capsule_type)));
  std::size_t pos = 0;
  auto context = decode_varint(capsule.value, pos);
  if (!context) return fail(TunnelError::other(std::string(DATAGRAM_NO_CONTEXT)));
  if (*context != 0) return fail(TunnelError::other(fmt::format(DATAGRAM_BAD_CONTEXT, *context)));
  // Cut at `pos`, not at 1, because a context id of 0 may arrive in a longer form, such as 0x40
  // 0x00.
  return capsule.value.slice_from(pos);
}

}  // namespace masque::core
