#pragma once
// What the Win32 files share: the UTF-8/UTF-16 conversions at the API boundary, system error
// texts, and the tray window handle.

#include <windows.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "masque/engine/error.hpp"

namespace olvex::platform::win32 {

// UTF-8 to UTF-16 for the API; invalid sequences become U+FFFD.
std::wstring wide(std::string_view text);
// UTF-16 from the API to UTF-8; nothing when it is not valid Unicode.
std::optional<std::string> narrow(std::wstring_view text);

// Copies `text` into a fixed text field of the API, cut to fit, always NUL-terminated.
template <std::size_t N>
void copy_field(wchar_t (&field)[N], std::string_view text) {
  const auto w = wide(text);
  const std::size_t n = w.size() < N ? w.size() : N - 1;
  w.copy(field, n);
  field[n] = L'\0';
}

// The system's text for a Win32 error code, then " (os error N)".
masque::engine::Error os_error(DWORD code);
// The same for GetLastError(), read at once.
masque::engine::Error last_error();

// The tray window; nullptr while there is none.
HWND tray_window();

}  // namespace olvex::platform::win32
