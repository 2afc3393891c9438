// The HTTP/3 datagram codec and CapsuleReader on byte vectors fed in every chunking, including a
// 10 MiB capsule skipped without being held.
#include "masque/core/connect_udp.hpp"

#include <gtest/gtest.h>

#include "masque/core/varint.hpp"
#include "masque/testing/bytes.hpp"

namespace masque::core {
namespace {

using ::masque::testing::Buf;
using ::masque::testing::bytes;
using ::masque::testing::operator+;

std::string text(std::span<const std::uint8_t> s) { return {s.begin(), s.end()}; }

// The head is the stream id divided by four as a varint, then one zero byte for the context id.
// The ids sit on varint size boundaries: 252 / 4 = 63 still fits one byte (0x3F), 256 / 4 = 64
// needs two (0x40 0x40), and 65536 / 4 = 16384 needs four (0x80 0x00 0x40 0x00).
TEST(H3Datagram, EncodesTheQuarterStreamIdAndContextZero) {
  const struct {
    std::uint64_t stream_id;
    Buf head;
  } cases[] = {
      {0, bytes({0x00, 0x00})},
      {4, bytes({0x01, 0x00})},
      {252, bytes({0x3F, 0x00})},
      {256, bytes({0x40, 0x40, 0x00})},
      {4 * 16384, bytes({0x80, 0x00, 0x40, 0x00, 0x00})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stream_id);
    EXPECT_EQ(encode_h3_datagram(c.stream_id, bytes({}) + "abc").to_vector(), c.head + "abc");
    // The overhead must equal the bytes really written before the payload, for example 3 for
    // stream 256: two for the quarter id and one for the context id.
    EXPECT_EQ(h3_datagram_overhead(c.stream_id), c.head.size());
    const auto wire = encode_h3_datagram(c.stream_id, {});
    auto back = parse_h3_datagram(wire.span());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->stream_id, c.stream_id);
    EXPECT_EQ(back->context_id, 0u);
    EXPECT_TRUE(back->payload.empty());
  }
}

// Parsing multiplies the quarter id by four: 0x40 0x41 is 65, so the stream id is 260. The largest
// accepted quarter id is 2^60 - 1, giving 2^62 - 4; one more would give 2^62, which no varint can
// hold, and is refused. A context id other than zero is reported to the caller, not refused.
TEST(H3Datagram, Parse) {
  const struct {
    const char* name;
    Buf wire;
    // Stream id, context id and payload in that order; nullopt where the parser must refuse the
    // input.
    std::optional<std::tuple<std::uint64_t, std::uint64_t, std::string>> want;
  } cases[] = {
      {"udp payload", bytes({0x02, 0x00}) + "ping", {{8, 0, "ping"}}},
      {"empty payload", bytes({0x00, 0x00}), {{0, 0, ""}}},
      {"other context", bytes({0x00, 0x02, 'x'}), {{0, 2, "x"}}},
      {"two-byte quarter id", bytes({0x40, 0x41, 0x00, 'y'}), {{260, 0, "y"}}},
      {"largest stream id",
       bytes({0xCF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}),
       {{(VARINT_MAX >> 2) << 2, 0, ""}}},
      {"quarter id past the largest stream id", bytes({0xD0, 0, 0, 0, 0, 0, 0, 0, 0x00}), std::nullopt},
      {"nothing", bytes({}), std::nullopt},
      {"no context id", bytes({0x05}), std::nullopt},
      {"quarter id cut short", bytes({0x40}), std::nullopt},
      {"context id cut short", bytes({0x05, 0x80, 0x00}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_h3_datagram(c.wire);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    // The assertion above has matched both sides, so a refusal here was expected, and past this
    // line `c.want` holds a value.
    if (!got) continue;
    EXPECT_EQ(std::make_tuple(got->stream_id, got->context_id, text(got->payload)), *c.want);
  }
}

// Feeds `wire` in chunks of `step` bytes and reads after each: the payloads, and the most the
// reader held at once.
std::pair<std::vector<std::string>, std::size_t> read_capsules(const Buf& wire, std::size_t step,
                                                               CapsuleReader& reader) {
  std::vector<std::string> out;
  std::size_t most = 0;
  // The last chunk is cut to what remains. `step` must not be zero for a non-empty wire, or the
  // offset would stand still.
  for (std::size_t off = 0; off < wire.size(); off += step) {
    reader.push(Bytes::copy(std::span(wire).subspan(off, std::min(step, wire.size() - off))));
    // Sampled after the push and before next() drains anything, so the peak includes the chunk
    // just added.
    most = std::max(most, reader.buffered());
    while (auto p = reader.next()) out.emplace_back(p->as_string_view());
  }
  return {out, most};
}

// Builds a capsule by hand, so that tests can choose types, context ids and values that
// encode_datagram_capsule gives no argument for. The length covers the whole value, including the
// context id byte of a datagram.
Buf capsule(std::uint64_t type, const Buf& value) {
  Buf out;
  encode_varint(type, out);
  encode_varint(value.size(), out);
  return out + value;
}

// Only type 0 with context id 0 and a payload that fits UDP is yielded. Each skipped capsule is
// followed by a good datagram, which is read correctly only if the reader finds the exact end of
// the one it dropped.
TEST(CapsuleReader, YieldsUdpPayloadsAndSkipsEverythingElse) {
  // Above 65535, the most a 16-bit UDP length can express, so a datagram of this size must be
  // skipped.
  const Buf big_datagram(70000, 'b');
  const struct {
    const char* name;
    Buf wire;
    std::vector<std::string> payloads;
    // Counts capsules, not bytes: the 300-byte reserved capsule adds 1.
    std::uint64_t skipped;
  } cases[] = {
      {"one datagram", encode_datagram_capsule(bytes({}) + "hello").to_vector(), {"hello"}, 0},
      {"two in a row",
       encode_datagram_capsule(bytes({}) + "a").to_vector() + encode_datagram_capsule(bytes({}) + "bc").to_vector(),
       {"a", "bc"},
       0},
      {"empty payload", capsule(0, bytes({0x00})), {""}, 0},
      {"unknown type before a datagram",
       capsule(0x2A, bytes({}) + "whatever") + capsule(0, bytes({0}) + "x"),
       {"x"},
       1},
      {"reserved type with a two-byte header", capsule(0x17CB, Buf(300, 7)) + capsule(0, bytes({0}) + "y"), {"y"}, 1},
      {"other context id", capsule(0, bytes({0x02}) + "ctx") + capsule(0, bytes({0}) + "z"), {"z"}, 1},
      {"no context id", capsule(0, bytes({})) + capsule(0, bytes({0}) + "w"), {"w"}, 1},
      {"datagram longer than any udp payload",
       capsule(0, bytes({0}) + std::string(big_datagram.begin(), big_datagram.end())) + capsule(0, bytes({0}) + "v"),
       {"v"},
       1},
  };
  for (const auto& c : cases) {
    // The whole wire in one push, then single bytes so that every multi-byte varint is split, then
    // sevens so that cuts fall at shifting places inside headers and values.
    for (std::size_t step : {c.wire.size(), std::size_t{1}, std::size_t{7}}) {
      SCOPED_TRACE(fmt::format("{}, chunks of {}", c.name, step));
      CapsuleReader reader;
      auto [payloads, most] = read_capsules(c.wire, step, reader);
      EXPECT_EQ(payloads, c.payloads);
      EXPECT_EQ(reader.skipped(), c.skipped);
      EXPECT_EQ(reader.buffered(), 0u);
      // In small chunks it holds a capsule header and the short datagrams, never a skipped capsule.
      if (step < 8) {
        // The bound lies well under the 300-byte and 70000-byte values, so buffering either would
        // show. Large steps are left out because a single push may itself hold more than this.
        EXPECT_LE(most, 40u);
      }
    }
  }
}

// A capsule announced as 10 MiB long is dropped as it arrives: the reader holds nothing of it,
// and the datagram that follows it in the last chunk is read.
TEST(CapsuleReader, SkipsALongCapsuleWithoutHoldingIt) {
  constexpr std::size_t LENGTH = 10 << 20;
  constexpr std::size_t CHUNK = 64 * 1024;
  CapsuleReader reader;
  Buf head;
  encode_varint(0x29, head);
  encode_varint(LENGTH, head);
  reader.push(Bytes::copy(head));
  EXPECT_FALSE(reader.next());
  const Buf chunk(CHUNK, 0xEE);
  std::size_t sent = 0;
  // The strict comparison keeps one full chunk back: 10 MiB is 160 chunks of 64 KiB, the loop
  // sends 159, and the last 65536 bytes go out together with the next datagram.
  for (; sent + CHUNK < LENGTH; sent += CHUNK) {
    reader.push(Bytes::copy(chunk));
    ASSERT_FALSE(reader.next());
    ASSERT_EQ(reader.buffered(), 0u);
  }
  // The end of the skipped capsule and the start of the next one share a push, so the reader must
  // stop dropping in the middle of a chunk.
  const Buf last = Buf(LENGTH - sent, 0xEE) + encode_datagram_capsule(bytes({}) + "after").to_vector();
  reader.push(Bytes::copy(last));
  auto p = reader.next();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->as_string_view(), "after");
  EXPECT_EQ(reader.skipped(), 1u);
  EXPECT_EQ(reader.buffered(), 0u);
}

}  // namespace
}  // namespace masque::core
