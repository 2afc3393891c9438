// The Win32 helpers: UTF-8/UTF-16 through text.hpp, and system error texts from FormatMessageW, in
// UTF-8 and followed by " (os error N)".
#include "platform/win32/win32.hpp"

#include <fmt/format.h>

#include "text.hpp"

namespace olvex::platform::win32 {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows texts are UTF-16");

std::wstring wide(std::string_view text) {
  const auto u = to_utf16(text);
  return std::wstring(u.begin(), u.end());
}

std::optional<std::string> narrow(std::wstring_view text) {
  return from_utf16(std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()));
}

masque::engine::Error os_error(DWORD code) {
  // The wide text, so that a Russian system's message reaches the UTF-8 log intact.
  wchar_t* buf = nullptr;
  const DWORD n =
      ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  // On failure buf stays null and the empty view leads to the "unknown error" text. System
  // messages end in a line break, which is trimmed. The view points into buf, so LocalFree has to
  // wait until narrow has copied it.
  std::wstring_view w(buf, buf ? n : 0);
  while (!w.empty() && (w.back() == L'\r' || w.back() == L'\n' || w.back() == L' ')) {
    w.remove_suffix(1);
  }
  auto text = narrow(w).value_or("");
  if (buf) ::LocalFree(buf);
  if (text.empty()) text = fmt::format("unknown error {}", code);
  return masque::engine::Error(fmt::format("{} (os error {})", text, code));
}

masque::engine::Error last_error() { return os_error(::GetLastError()); }

}  // namespace olvex::platform::win32
