// The desktop's system services on Windows: the session mutex, LOCALAPPDATA, CreateProcessW and
// ShellExecuteW, the shared log file and the message boxes.
#include "platform/platform.hpp"

#include <shellapi.h>

#include <climits>
#include <vector>

#include "platform/win32/win32.hpp"
#include "text.hpp"

namespace olvex::platform {

namespace fs = std::filesystem;
using win32::last_error;
using win32::wide;

namespace {

constexpr const wchar_t* BOX_TITLE = L"Olvex";

}  // namespace

Expected<fs::path> executable_path() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::unexpected(last_error());
    if (n < buf.size()) return fs::path(std::wstring(buf.data(), n));
    // Cut to fit: try again with more room (long paths reach 32767 units).
    if (buf.size() >= 32768) return std::unexpected(win32::os_error(ERROR_INSUFFICIENT_BUFFER));
    buf.resize(buf.size() * 2);
  }
}

std::optional<std::string> env_var(const char* name) {
  const auto wname = wide(name);
  // The size with the terminating NUL; 0 when the variable is not set.
  DWORD n = ::GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) return std::nullopt;
  for (;;) {
    std::wstring value(n, L'\0');
    ::SetLastError(ERROR_SUCCESS);
    const DWORD got = ::GetEnvironmentVariableW(wname.c_str(), value.data(), n);
    if (got < n) {
      if (got == 0 && ::GetLastError() != ERROR_SUCCESS) return std::nullopt;  // removed meanwhile
      value.resize(got);
      return win32::narrow(value);
    }
    n = got;  // grew in between
  }
}

std::optional<fs::path> local_app_data() {
  if (auto v = env_var("LOCALAPPDATA")) return path_from_utf8(*v);
  return std::nullopt;
}

Expected<InstanceLock> acquire_single_instance() {
  // Kept open until the process ends; the system releases it then.
  HANDLE mutex = ::CreateMutexW(nullptr, TRUE, L"Local\\OlvexDesktop");
  const DWORD err = ::GetLastError();
  if (!mutex) return std::unexpected(win32::os_error(err).context("CreateMutexW"));
  if (err == ERROR_ALREADY_EXISTS) return InstanceLock::AlreadyRunning;
  return InstanceLock::Acquired;
}

std::string_view client_executable_name() { return "AyuGram.exe"; }

Expected<void> spawn_detached(const fs::path& program, const fs::path& working_folder) {
  // A missing client reads as such in the log, rather than as the system's file text.
  if (::GetFileAttributesW(program.c_str()) == INVALID_FILE_ATTRIBUTES) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) {
      return masque::engine::fail("program not found");
    }
  }
  // The command line holds only the quoted program path; CreateProcessW may write to it.
  std::wstring command = L"\"" + program.wstring() + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // No handles are inherited: the client must not hold our listening socket or the log file.
  if (!::CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, working_folder.c_str(),
                        &si, &pi)) {
    return std::unexpected(last_error());
  }
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return {};
}

void open_with_shell(std::string_view target) {
  const auto w = wide(target);
  ::ShellExecuteW(win32::tray_window(), L"open", w.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

void prepare_listener(asio::ip::tcp::acceptor&) {
  // Nothing: Windows binds a listener while old connections of the port wait out their close,
  // and SO_REUSEADDR there would let another program bind the same port alongside ours.
}

void end_process(int code) { ::ExitProcess(static_cast<UINT>(code)); }

Expected<AppendFile> open_append_shared(const fs::path& path) {
  HANDLE h = ::CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
  return AppendFile{reinterpret_cast<std::intptr_t>(h)};
}

std::size_t write_some(AppendFile file, const char* data, std::size_t size) {
  DWORD written = 0;
  const auto n = static_cast<DWORD>(std::min<std::size_t>(size, UINT_MAX));
  if (!::WriteFile(reinterpret_cast<HANDLE>(file.handle), data, n, &written, nullptr)) return 0;
  return written;
}

void close_file(AppendFile file) { ::CloseHandle(reinterpret_cast<HANDLE>(file.handle)); }

void show_error_box(std::string_view text) {
  const auto w = wide(text);
  ::MessageBoxW(nullptr, w.c_str(), BOX_TITLE, MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

bool ask_retry_cancel(std::string_view text) {
  const auto w = wide(text);
  return ::MessageBoxW(nullptr, w.c_str(), BOX_TITLE, MB_RETRYCANCEL | MB_ICONWARNING | MB_SETFOREGROUND) == IDRETRY;
}

}  // namespace olvex::platform
