// System error texts on a Russian Windows: every source the program quotes (Winsock through
// Boost.System, the C++ library's system errors, Win32 calls) reaches the log as UTF-8 in the
// user's language. Run by a pass of its own with a Russian system language (under Wine, LANG).
#include <windows.h>

#include <cstdlib>
#include <string_view>
#include <system_error>

#include <gtest/gtest.h>

#include "masque/core/asio.hpp"
#include "masque/engine/error.hpp"
#include "platform/win32/win32.hpp"

namespace olvex::platform {
namespace {

using masque::engine::Error;

TEST(SystemErrorText, Utf8InTheUsersLanguage) {
  const char* lang = std::getenv("OLVEX_EXPECT_LANGUAGE");
  if (lang == nullptr || std::string_view(lang) != "ru") GTEST_SKIP() << "for the Russian-language pass";
  struct Case {
    const char* source;
    std::string got;
    std::string_view want;
  } cases[] = {
      // Boost.System drops the final full stop.
      {"Winsock", Error::os(asio::error::connection_refused).message(), "Соединение отвергнуто (os error 10061)"},
      {"C++ library", Error::os(std::error_code(ERROR_FILE_NOT_FOUND, std::system_category())).message(),
       "Файл не найден (os error 2)"},
      {"Win32", win32::os_error(ERROR_PATH_NOT_FOUND).message(), "Путь не найден. (os error 3)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.source;
}

}  // namespace
}  // namespace olvex::platform
