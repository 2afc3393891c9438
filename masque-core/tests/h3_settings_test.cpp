// The SETTINGS reader on byte vectors fed whole and byte by byte: a control stream's SETTINGS,
// other stream types, and malformed or oversized frames.
#include "masque/core/h3_settings.hpp"

#include <gtest/gtest.h>

#include "masque/core/varint.hpp"
#include "masque/testing/bytes.hpp"

namespace masque::core {
namespace {

using ::masque::testing::Buf;
using ::masque::testing::bytes;
using ::masque::testing::operator+;
using Step = H3SettingsReader::Step;

// Values take one, two, four or eight bytes by size: 0x33 takes one, 16384 takes four.
// control(varints({0x33, 1})) therefore gives 00 04 02 33 01.
Buf varints(std::initializer_list<std::uint64_t> values) {
  Buf out;
  for (auto v : values) encode_varint(v, out);
  return out;
}

// A control stream: its type, then a SETTINGS frame with `payload`.
Buf control(const Buf& payload) { return varints({0x00, 0x04, payload.size()}) + payload; }

TEST(H3SettingsReader, ReadsTheSettingsThatOpenTheControlStream) {
  const Buf offer = varints({0x06, 16384, 0x08, 1, 0x33, 1});
  const Buf whole = control(offer);
  const struct {
    const char* name;
    Buf stream;
    Step step;
    H3Settings settings;
  } cases[] = {
      {"connect-udp offered", control(offer) + varints({0x07, 0x00}), Step::Settings, {{6, 16384}, {8, 1}, {0x33, 1}}},
      {"no settings at all", control({}), Step::Settings, {}},
      {"grease and a two-byte identifier",
       control(varints({0x1f * 7 + 0x21, 5, 0x33, 0})),
       Step::Settings,
       {{0x1f * 7 + 0x21, 5}, {0x33, 0}}},
      {"a QPACK encoder stream", varints({0x02}) + bytes({0x3f, 0xe1}), Step::NotControl, {}},
      {"a grease stream type", varints({0x1f * 3 + 0x21}), Step::NotControl, {}},
      {"control stream opening with another frame", varints({0x00, 0x07, 1, 0}), Step::Malformed, {}},
      {"setting cut inside its value", control(varints({0x33}) + bytes({0x40})), Step::Malformed, {}},
      {"settings too long to keep", varints({0x00, 0x04, 20000}), Step::Malformed, {}},
      {"not complete yet", Buf(whole.begin(), whole.end() - 1), Step::More, {}},
  };
  for (const auto& c : cases) {
    for (std::size_t step : {c.stream.size(), std::size_t{1}}) {
      SCOPED_TRACE(fmt::format("{}, chunks of {}", c.name, step));
      H3SettingsReader reader;
      Step got = Step::More;
      // Stops at the first answer other than More. The frame behind the offered settings is
      // therefore seen only when the stream is fed whole, and must not disturb the result.
      for (std::size_t off = 0; off < c.stream.size() && got == Step::More; off += step) {
        got = reader.feed(std::span(c.stream).subspan(off, std::min(step, c.stream.size() - off)));
      }
      EXPECT_EQ(got, c.step);
      if (got == Step::Settings) {
        EXPECT_EQ(reader.settings(), c.settings);
      }
    }
  }
}

TEST(H3Settings, LooksUpOneSetting) {
  const H3Settings s{{0x08, 1}, {0x33, 0}};
  EXPECT_EQ(h3_setting(s, H3_SETTINGS_ENABLE_CONNECT_PROTOCOL), 1u);
  EXPECT_EQ(h3_setting(s, H3_SETTINGS_H3_DATAGRAM), 0u);
  // An absent setting gives nullopt, which differs from a setting sent as 0.
  EXPECT_EQ(h3_setting(s, 0x06), std::nullopt);
}

}  // namespace
}  // namespace masque::core
