// The desktop's UTF-16 conversions: round trips of paths and tray texts, and lone surrogates refused.
#include "text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace olvex {
namespace {

TEST(Utf16, RoundTripsAndRefusesLoneSurrogates) {
  struct Case {
    std::u16string utf16;
    std::optional<std::string> utf8;
  };
  const Case cases[] = {
      {u"", std::string()},
      {u"--autostart", std::string("--autostart")},
      {u"C:\\Users\\Пользователь\\AppData", std::string("C:\\Users\\Пользователь\\AppData")},
      {u"Olvex — подключён (😀)", std::string("Olvex — подключён (😀)")},
      // Built from lists: GCC 12 warns wrongly (array-bounds) about appending to short strings.
      {std::u16string{u'-', u'a', char16_t(0xD83D)}, std::nullopt},  // high half alone at the end
      {std::u16string{char16_t(0xDE00), u'x'}, std::nullopt},        // low half first
      {std::u16string{char16_t(0xD83D), u'x'}, std::nullopt},        // high half, then no low
  };
  for (const auto& c : cases) {
    EXPECT_EQ(from_utf16(c.utf16), c.utf8);
    if (c.utf8) {
      EXPECT_EQ(to_utf16(*c.utf8), c.utf16);
    }
  }
}

}  // namespace
}  // namespace olvex
