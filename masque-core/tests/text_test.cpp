// The UTF-8 decoder through utf8_lossy (overlong forms, surrogates, truncation, past U+10FFFF), and
// Unicode white-space trimming.
#include "masque/core/text.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace masque::core {
namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// The count of replacements matters: F0 9F 98 is a good start of a four-byte sequence and gives
// one U+FFFD, while A0 cannot follow ED, so ED A0 80 gives three.
TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubpart) {
  const struct {
    std::vector<std::uint8_t> in;
    std::string out;
  } cases[] = {
      {bytes("plain.example"), "plain.example"},
      {bytes("caf\xC3\xA9"), "caf\xC3\xA9"},
      {std::vector<std::uint8_t>{0xF0, 0x9F, 0x98, 0x80}, "\xF0\x9F\x98\x80"},
      {std::vector<std::uint8_t>{0xFF}, "\xEF\xBF\xBD"},
      {std::vector<std::uint8_t>{0xC0, 0x80}, "\xEF\xBF\xBD\xEF\xBF\xBD"},                    // overlong
      {std::vector<std::uint8_t>{0xED, 0xA0, 0x80}, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {std::vector<std::uint8_t>{0xF0, 0x9F, 0x98}, "\xEF\xBF\xBD"},                          // truncated at the end
      {std::vector<std::uint8_t>{0xF0, 0x9F, 'a'},
       "\xEF\xBF\xBD"
       "a"},  // truncated in the middle
      {std::vector<std::uint8_t>{0xF4, 0x90, 0x80, 0x80},
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << ::testing::PrintToString(c.in);
}

TEST(Text, TrimUnicodeSpace) {
  EXPECT_EQ(trim_unicode_space(" \t\xE3\x80\x80x y\xC2\xA0\n"), "x y");
  EXPECT_EQ(trim_unicode_space("\xE2\x80\x8B"
                               "x"),
            "\xE2\x80\x8Bx");  // ZWSP is not white space
  // U+0085 (C2 85) counts as white space, so nothing is left.
  EXPECT_EQ(trim_unicode_space(" \xC2\x85 "), "");
}

}  // namespace
}  // namespace masque::core
