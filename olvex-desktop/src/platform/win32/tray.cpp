// The tray on Windows: a hidden top-level window "OlvexTrayWindow" on the thread "olvex-tray",
// a notification-area icon with the default (classic) callback behaviour, and the popup menu.
// What to show comes from the portable tray (TrayEvents); this file only draws.
#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <system_error>
#include <thread>

#include "log.hpp"
#include "platform/platform.hpp"
#include "platform/win32/win32.hpp"
#include "tray.hpp"

namespace olvex::platform {

namespace {

using win32::copy_field;
using win32::last_error;
using win32::wide;

// Window messages of the tray window.
constexpr UINT WM_TRAY_CALLBACK = 0x8001;  // notification-area callback for the icon
constexpr UINT WM_TRAY_STATUS = static_cast<UINT>(TrayMessage::Status);
constexpr UINT WM_TRAY_UPDATE_NOTICE = static_cast<UINT>(TrayMessage::UpdateNotice);
constexpr UINT WM_TRAY_LAUNCH_ERROR = static_cast<UINT>(TrayMessage::LaunchError);
// Pins the numbers: the portable messages must stay clear of the icon callback's 0x8001, and Close
// has to equal WM_CLOSE so that posting it reaches that branch of the window procedure.
static_assert(WM_TRAY_STATUS == 0x8002 && WM_TRAY_UPDATE_NOTICE == 0x8003 && WM_TRAY_LAUNCH_ERROR == 0x8004 &&
              static_cast<UINT>(TrayMessage::Close) == WM_CLOSE);

// Notification events in the low word of the callback's lParam.
constexpr UINT EVENT_BALLOON_CLICK = 0x0405;  // NIN_BALLOONUSERCLICK

// Together with the window handle this identifies the icon, so add, modify and delete have to use
// the same value.
constexpr UINT TRAY_ICON_ID = 1;
// The full record, with the balloon's title, flags and icon fields.
static_assert(sizeof(NOTIFYICONDATAW) == 976);
constexpr DWORD BALLOON_INFO_NO_SOUND = NIIF_INFO | NIIF_NOSOUND;
static_assert(BALLOON_INFO_NO_SOUND == 0x11);

constexpr const wchar_t* WINDOW_CLASS = L"OlvexTrayWindow";

// Written on the tray thread and read from others, hence atomic; null before the window is created
// and again from WM_DESTROY on.
std::atomic<HWND> TRAY_HWND{nullptr};

// Fills in only the size and the icon's identity. The caller sets a flag in uFlags for each field
// it fills, as the shell ignores unflagged ones.
NOTIFYICONDATAW icon_record(HWND hwnd) {
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  nid.hWnd = hwnd;
  nid.uID = TRAY_ICON_ID;
  return nid;
}

// An icon from one image of an embedded icon file; empty (and logged) when that fails.
HICON make_icon(TrayIcon which, int px) {
  const auto image = load_icon_image(icon_file(which), px);
  if (!image) return nullptr;
  // The width is passed for both dimensions, so the embedded images have to be square.
  HICON icon =
      ::CreateIconFromResourceEx(const_cast<BYTE*>(image->bytes.data()), static_cast<DWORD>(image->bytes.size()), TRUE,
                                 0x00030000, image->width, image->width, LR_DEFAULTCOLOR);
  if (!icon) tray_log().error("трей: CreateIconFromResourceEx: {}", last_error());
  return icon;
}

// Draws on the tray thread on behalf of TrayEvents. run_tray fills in the icons before the window
// exists and hwnd right after; the window procedure handles nothing itself until hwnd is set.
class Win32Display final : public TrayDisplay {
 public:
  HWND hwnd = nullptr;
  HICON icon_connected = nullptr;
  HICON icon_not_connected = nullptr;

  // Adds the icon (add, then modify with the same record) instead of only modifying it.
  void add_on_next_status() { adding_ = true; }

  // Normally changes the existing icon in place. Only when add_on_next_status was called does it
  // also register the callback message and add the icon. Tooltips are cut to 127 units plus the
  // NUL.
  void show_status(bool connected, std::string_view tooltip) override {
    auto nid = icon_record(hwnd);
    nid.uFlags = NIF_ICON | NIF_TIP;
    nid.hIcon = connected ? icon_connected : icon_not_connected;
    copy_field(nid.szTip, tooltip);
    if (!adding_) {
      ::Shell_NotifyIconW(NIM_MODIFY, &nid);
      return;
    }
    // One-shot: later statuses only modify, until add_tray_icon arms the flag again.
    adding_ = false;
    nid.uFlags |= NIF_MESSAGE;
    nid.uCallbackMessage = WM_TRAY_CALLBACK;
    // NIM_ADD fails when the icon is already there, while NIM_MODIFY then succeeds; so only a
    // failure of both counts as an error.
    const bool added = ::Shell_NotifyIconW(NIM_ADD, &nid);
    const bool modified = ::Shell_NotifyIconW(NIM_MODIFY, &nid);
    if (!added && !modified) {
      tray_log().error("трей: Shell_NotifyIconW не принял иконку: {}", last_error());
    }
  }

  // NIF_INFO alone leaves the icon and tooltip as they are. The title is cut to 63 units and the
  // text to 255.
  void show_balloon(std::string_view title, std::string_view text) override {
    auto nid = icon_record(hwnd);
    nid.uFlags = NIF_INFO;
    copy_field(nid.szInfoTitle, title);
    copy_field(nid.szInfo, text);
    nid.dwInfoFlags = BALLOON_INFO_NO_SOUND;
    ::Shell_NotifyIconW(NIM_MODIFY, &nid);
  }

  // Blocks until the box is closed, but MessageBoxW runs its own message loop, so the window
  // procedure can be entered again meanwhile.
  void show_error_box(std::string_view text) override {
    const auto w = wide(text);
    ::MessageBoxW(hwnd, w.c_str(), L"Olvex", MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
  }

  // Returns the chosen item's id, or 0 when the menu was dismissed or could not be made; an item
  // with id 0 could not be told from a dismissal.
  unsigned show_menu(std::span<const MenuItem> items) override {
    HMENU menu = ::CreatePopupMenu();
    if (!menu) return 0;
    for (const auto& item : items) {
      if (item.separator) {
        ::AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
        continue;
      }
      const auto text = wide(item.text);
      ::AppendMenuW(menu, MF_STRING | (item.enabled ? MF_ENABLED : MF_GRAYED), item.id, text.c_str());
    }
    POINT at{};
    ::GetCursorPos(&at);
    // Without the foreground the menu would not close when the user clicks elsewhere.
    ::SetForegroundWindow(hwnd);
    // TPM_RETURNCMD hands the choice back here instead of posting WM_COMMAND. The WM_NULL posted
    // afterwards makes the window's queue turn once, without which the next menu may vanish as
    // soon as it opens.
    const auto chosen = static_cast<unsigned>(
        ::TrackPopupMenu(menu, TPM_BOTTOMALIGN | TPM_RIGHTBUTTON | TPM_RETURNCMD, at.x, at.y, 0, hwnd, nullptr));
    ::PostMessageW(hwnd, WM_NULL, 0, 0);
    ::DestroyMenu(menu);
    return chosen;
  }

 private:
  bool adding_ = false;
};

// The tray thread's state, for the window procedure.
struct Tray {
  TrayEvents* events = nullptr;
  UINT taskbar_created = 0;  // registered "TaskbarCreated", 0 when registration failed
  Win32Display display;
};
Tray* TRAY = nullptr;  // tray thread only

// Goes through the Status message so that the portable tray decides what is shown; the armed flag
// turns the resulting show_status into an add.
void add_tray_icon(Tray& tray) {
  tray.display.add_on_next_status();
  tray.events->on_message(TrayMessage::Status, tray.display);
}

LRESULT CALLBACK tray_window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  Tray* tray = TRAY;
  // CreateWindowExW sends messages before it returns, when display.hwnd is still null; those get
  // the default handling.
  if (!tray || !tray->display.hwnd) return ::DefWindowProcW(hwnd, msg, wp, lp);
  // Explorer broadcasts this when it creates the taskbar, for example after a crash, and the old
  // icons are gone by then. The number is known only at run time, so it cannot be a case label.
  if (tray->taskbar_created != 0 && msg == tray->taskbar_created) {
    add_tray_icon(*tray);
    return 0;
  }
  switch (msg) {
    case WM_DESTROY:
      // Cleared first, so that other threads stop posting to a dying window; the quit message then
      // ends the loop in run_tray.
      TRAY_HWND = nullptr;
      ::PostQuitMessage(0);
      return 0;
    case WM_CLOSE: {
      tray->events->send(TrayCommand::Exit);
      // The icon is removed while its window still exists; DestroyWindow then sends WM_DESTROY
      // before it returns.
      auto nid = icon_record(hwnd);
      ::Shell_NotifyIconW(NIM_DELETE, &nid);
      ::DestroyWindow(hwnd);
      return 0;
    }
    case WM_POWERBROADCAST:
      // Windows sends this event on every resume, and a second one only when a user is present, so
      // handling this one alone gives one Restart per resume.
      if (wp == PBT_APMRESUMEAUTOMATIC) {
        tray->events->send(TrayCommand::Restart);
        return 1;
      }
      break;
    case WM_TRAY_CALLBACK:
      // With the classic behaviour lParam carries the mouse message itself.
      switch (LOWORD(lp)) {
        case WM_LBUTTONUP:
        case WM_LBUTTONDBLCLK:
          tray->events->send(TrayCommand::OpenClient);
          break;
        case WM_RBUTTONUP:
        case WM_CONTEXTMENU:
          tray->events->on_menu(tray->display);
          break;
        case EVENT_BALLOON_CLICK:
          tray->events->on_balloon_click();
          break;
        default:
          break;
      }
      return 0;
    case WM_TRAY_STATUS:
    case WM_TRAY_UPDATE_NOTICE:
    case WM_TRAY_LAUNCH_ERROR:
      tray->events->on_message(static_cast<TrayMessage>(msg), tray->display);
      return 0;
    default:
      break;
  }
  return ::DefWindowProcW(hwnd, msg, wp, lp);
}

// Names the calling thread where the system can (Windows 10 1607 and later).
void name_thread(const wchar_t* name) {
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  // Looked up at run time because a direct import would keep the program from loading on systems
  // without the function.
  HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
  auto* fn = kernel ? ::GetProcAddress(kernel, "SetThreadDescription") : nullptr;
  if (fn) reinterpret_cast<SetDescription>(reinterpret_cast<void*>(fn))(::GetCurrentThread(), name);
}

}  // namespace

HWND win32::tray_window() { return TRAY_HWND.load(); }

// The thread is detached and never joined, so `entry` must own or outlive what it uses. Only a
// failure to create the thread is reported here.
Expected<void> start_tray_thread(std::function<void()> entry) {
  try {
    std::thread([entry = std::move(entry)] {
      name_thread(L"olvex-tray");
      entry();
    }).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(Error::os(e.code()));
  }
  return {};
}

// Blocks the calling thread until the window is destroyed; the window's messages arrive on that
// same thread. `events` must stay valid that long. A failed set-up step is logged and returns
// early.
void run_tray(TrayEvents& events) {
  HINSTANCE module = ::GetModuleHandleW(nullptr);
  if (!module) {
    tray_log().error("трей: GetModuleHandleW: {}", last_error());
    return;
  }
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = tray_window_proc;
  wc.hInstance = module;
  wc.hCursor = ::LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
  wc.lpszClassName = WINDOW_CLASS;
  if (!::RegisterClassExW(&wc)) {
    tray_log().error("трей: RegisterClassExW: {}", last_error());
    return;
  }
  const int px = ::GetSystemMetrics(SM_CXSMICON);

  static Tray tray;  // the window procedure reads it until the process ends
  tray.events = &events;
  tray.display.icon_connected = make_icon(TrayIcon::Connected, px);
  tray.display.icon_not_connected = make_icon(TrayIcon::NotConnected, px);
  tray.taskbar_created = ::RegisterWindowMessageW(L"TaskbarCreated");
  TRAY = &tray;

  // Hidden for lack of WS_VISIBLE, yet top-level: a message-only window would not receive the
  // TaskbarCreated and power broadcasts.
  HWND hwnd = ::CreateWindowExW(0, WINDOW_CLASS, L"Olvex", 0, 0, 0, 0, 0, nullptr, nullptr, module, nullptr);
  if (!hwnd) {
    tray_log().error("трей: CreateWindowExW: {}", last_error());
    return;
  }
  // The order matters: display.hwnd switches on the window procedure, TRAY_HWND lets other threads
  // post, and on_ready comes after the attempt to add the icon. Messages posted meanwhile wait in
  // the queue.
  tray.display.hwnd = hwnd;
  TRAY_HWND = hwnd;
  add_tray_icon(tray);
  events.on_ready(px);

  MSG msg;
  // GetMessageW returns 0 for the quit message and -1 on an error; both end the loop.
  while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
}

bool tray_exists() { return TRAY_HWND.load() != nullptr; }

// Does not wait for the message to be handled. It carries no data, so whatever it announces has to
// be stored elsewhere before the call. False means no window or a refused post.
bool post_tray_message(TrayMessage message) {
  HWND hwnd = TRAY_HWND.load();
  return hwnd && ::PostMessageW(hwnd, static_cast<UINT>(message), 0, 0);
}

}  // namespace olvex::platform
