// The varint and capsule codecs on byte vectors: shortest-form encoding, truncation, capsules fed
// one byte at a time, and DATAGRAM payloads.
#include "masque/core/varint.hpp"

#include <gtest/gtest.h>

namespace masque::core {
namespace {

using V = std::vector<std::uint8_t>;

V bytes(std::string_view s) { return V(s.begin(), s.end()); }

// The top two bits of the first byte give the length: 00, 01, 10 and 11 mean 1, 2, 4 and 8 bytes.
// The rows sit on both sides of each limit: 63 fits in six bits, while 64 needs two bytes and
// becomes 40 40.
TEST(Varint, EncodesShortestForm) {
  const struct {
    std::uint64_t value;
    V wire;
  } cases[] = {
      {0, {0x00}},
      {63, {0x3F}},
      {64, {0x40, 0x40}},
      {16383, {0x7F, 0xFF}},
      {16384, {0x80, 0x00, 0x40, 0x00}},
      {(1u << 30) - 1, {0xBF, 0xFF, 0xFF, 0xFF}},
      {1073741824, {0xC0, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00}},
      {VARINT_MAX, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const auto& c : cases) {
    V out{0xAA};  // appends after what is there
    encode_varint(c.value, out);
    V want{0xAA};
    want.insert(want.end(), c.wire.begin(), c.wire.end());
    EXPECT_EQ(out, want) << c.value;
    // Starts after the 0xAA that was already in the buffer.
    std::size_t cursor = 1;
    auto back = decode_varint(out, cursor);
    ASSERT_TRUE(back) << c.value;
    EXPECT_EQ(*back, c.value);
    EXPECT_EQ(cursor, out.size());
  }
}

TEST(Varint, DecodesAnyFormAndRejectsTruncation) {
  const struct {
    V wire;
    std::size_t cursor;
    std::optional<std::uint64_t> value;  // nullopt: "varint: truncated"
    // Cursor after a successful decode, compared only in rows that have a value. In the third row
    // it is 4, so the trailing 0x99 is left for the next read.
    std::size_t end;
  } cases[] = {
      {{0x40, 0x40}, 0, 64, 2},
      {{0x40, 0x01}, 0, 1, 2},  // non-shortest is fine
      {{0x80, 0x00, 0x00, 0x01, 0x99}, 0, 1, 4},
      {{0x99, 0x25}, 1, 37, 2},
      {{0x80, 0x00}, 0, std::nullopt, 0},
      {{0xC0, 1, 2, 3, 4, 5, 6}, 0, std::nullopt, 0},
      {{0x05}, 1, std::nullopt, 0},  // cursor at the end
      {{0x05}, 7, std::nullopt, 0},  // cursor past the end
      {{}, 0, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    std::size_t cursor = c.cursor;
    auto r = decode_varint(c.wire, cursor);
    if (c.value) {
      ASSERT_TRUE(r) << ::testing::PrintToString(c.wire);
      EXPECT_EQ(*r, *c.value);
      EXPECT_EQ(cursor, c.end);
    } else {
      ASSERT_FALSE(r) << ::testing::PrintToString(c.wire);
      EXPECT_EQ(r.error().kind(), TunnelErrorKind::Other);
      EXPECT_EQ(r.error().display(), "varint: truncated");
    }
  }
}

// VARINT_MAX fills all 62 value bits, so one more would run into the length bits. The encoder
// treats this as a caller's mistake and ends the process; EXPECT_DEATH runs it in a child process,
// so the other tests go on.
TEST(VarintDeathTest, ValueOutOfRangeStopsTheProcess) {
  V out;
  EXPECT_DEATH(encode_varint(VARINT_MAX + 1, out), "value exceeds QUIC varint range");
}

TEST(Capsule, WaitsForCompleteCapsuleThenTakesIt) {
  ByteQueue q;
  // Type 0 and length 5 call for seven bytes in all, and only six are here. The next push brings
  // the total to eight, so one is left over after the take.
  q.push(Bytes::copy(V{0x00, 0x05, 0x00, 0x41, 0x42, 0x43}));
  EXPECT_FALSE(take_capsule(q));
  EXPECT_EQ(q.size(), 6u);  // nothing consumed
  q.push(Bytes::copy(V{0x44, 0x02}));
  auto c = take_capsule(q);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->capsule_type, 0u);
  EXPECT_EQ(c->value.to_vector(), (V{0x00, 0x41, 0x42, 0x43, 0x44}));
  EXPECT_EQ(q.size(), 1u);  // the start of the next capsule stays
}

// Two capsules fed one byte at a time, with two-byte type and length varints straddling chunks.
TEST(Capsule, OneByteAtATime) {
  V wire{0x40, 0x00, 0x40, 0x41};  // type 0 (two-byte form), length 65
  for (int i = 0; i < 65; ++i) wire.push_back(static_cast<std::uint8_t>(i));
  const auto second = encode_datagram_capsule(bytes("xyz"));
  wire.insert(wire.end(), second.data(), second.data() + second.size());

  ByteQueue q;
  std::vector<Capsule> got;
  for (auto b : wire) {
    q.push(Bytes::copy(V{b}));
    while (auto c = take_capsule(q)) got.push_back(std::move(*c));
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].value.size(), 65u);
  // The value bytes count up from 0, so the last of the 65 is 64; a lost or repeated byte would
  // shift it.
  EXPECT_EQ(got[0].value.data()[64], 64);
  auto p = datagram_payload(got[1]);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->as_string_view(), "xyz");
  EXPECT_TRUE(q.empty());
}

TEST(Capsule, ValueInsideOneChunkIsNotCopied) {
  const auto wire = encode_datagram_capsule(bytes("hello"));
  ByteQueue q;
  q.push(wire);
  auto c = take_capsule(q);
  ASSERT_TRUE(c);
  // The type and length take one byte each here, so the value starts at offset 2 of the pushed
  // buffer, and the one-byte context id puts the payload at 3. Equal addresses show that neither
  // step copied.
  EXPECT_EQ(c->value.data(), wire.data() + 2);
  auto p = datagram_payload(*c);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->data(), wire.data() + 3);
}

// A wrong type is reported even when the value is well formed. The context id is itself a varint:
// 41 2C decodes to 300, and a lone 40, which announces two bytes, counts as missing.
TEST(Capsule, DatagramPayload) {
  const struct {
    std::uint64_t type;
    V value;
    std::string result;  // payload, or the error text
    bool ok;
  } cases[] = {
      {2, {0x00, 0x41}, "expected DATAGRAM capsule, got type 0x2", false},
      {0xABCDEF, {0x00}, "expected DATAGRAM capsule, got type 0xabcdef", false},
      {0, {0x01, 0x41}, "datagram: non-zero context id 1", false},
      {0, {0x41, 0x2C}, "datagram: non-zero context id 300", false},
      {0, {}, "datagram: missing context id", false},
      {0, {0x40}, "datagram: missing context id", false},
      {0, {0x00}, "", true},
      {0, {0x00, 0x61, 0x62}, "ab", true},
      {0, {0x40, 0x00, 0x61}, "a", true},  // non-shortest context id 0
  };
  for (const auto& c : cases) {
    auto r = datagram_payload(Capsule{c.type, Bytes::copy(c.value)});
    ASSERT_EQ(r.has_value(), c.ok) << c.result;
    if (c.ok) {
      EXPECT_EQ(r->as_string_view(), c.result);
    } else {
      EXPECT_EQ(r.error().kind(), TunnelErrorKind::Other);
      EXPECT_EQ(r.error().display(), c.result);
    }
  }
}

TEST(Capsule, EncodeDatagram) {
  // The length covers the context id as well as the payload, so "abc" gives 4 and an empty payload
  // gives 1.
  EXPECT_EQ(encode_datagram_capsule(bytes("abc")).to_vector(), (V{0x00, 0x04, 0x00, 0x61, 0x62, 0x63}));
  EXPECT_EQ(encode_datagram_capsule({}).to_vector(), (V{0x00, 0x01, 0x00}));
  const V big(200, 0x7E);
  const auto wire = encode_datagram_capsule(big).to_vector();
  // 200 bytes plus the context id make 201, which is above 63 and needs a two-byte length, 40 C9.
  // The total is 1 + 2 + 1 + 200.
  ASSERT_EQ(wire.size(), 204u);
  EXPECT_EQ((V{wire.begin(), wire.begin() + 4}), (V{0x00, 0x40, 0xC9, 0x00}));  // length 201
}

}  // namespace
}  // namespace masque::core
