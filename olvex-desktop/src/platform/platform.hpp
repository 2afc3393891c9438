#pragma once
// What the desktop program needs from the operating system, and nothing more. One
// implementation per system lives in platform/<system>/; CMake picks the folder.
//
// Texts go in and out as UTF-8; paths as std::filesystem::path.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "masque/core/asio.hpp"
#include "masque/engine/error.hpp"
#include "tray_command.hpp"

namespace olvex::platform {

using masque::engine::Error;
using masque::engine::Expected;

// ---- process and environment ----

// Full path of the running executable.
Expected<std::filesystem::path> executable_path();

// An environment variable as UTF-8; nothing when it is unset or not valid text.
std::optional<std::string> env_var(const char* name);

// The base folder of the first data-folder candidate (the program appends "Olvex"), or nothing
// when this system has none for the current user.
std::optional<std::filesystem::path> local_app_data();

enum class InstanceLock {
  Acquired,        // this process is the only instance; the lock is held until exit
  AlreadyRunning,  // another instance of this user session holds it
};
// Takes the per-session single-instance lock. The error text names the failing call.
Expected<InstanceLock> acquire_single_instance();

// Name of the messenger client's executable in the program folder.
std::string_view client_executable_name();

// Starts `program` with no arguments and `working_folder` as its working folder, inheriting
// the environment and the standard streams; the process is not waited for.
Expected<void> spawn_detached(const std::filesystem::path& program, const std::filesystem::path& working_folder);

// Asks the desktop to open a file or a web address with the user's default program. The
// outcome is not reported.
void open_with_shell(std::string_view target);

// Applies this system's options for the proxy's listening socket before it is bound.
void prepare_listener(asio::ip::tcp::acceptor& acceptor);

// Ends the process at once with `code`; open files, locks and registrations are left to the
// system. Used instead of returning from main because detached threads may still run.
[[noreturn]] void end_process(int code);

// ---- log file ----

// A file opened for appending that other processes may read, write, rename and delete
// while it is open.
struct AppendFile {
  std::intptr_t handle = -1;
};
Expected<AppendFile> open_append_shared(const std::filesystem::path& path);
// One write call (repeated when the system interrupts it); the number of bytes written, 0
// when nothing could be written.
std::size_t write_some(AppendFile file, const char* data, std::size_t size);
void close_file(AppendFile file);

// ---- user messages without the tray ----

// An error message box with no owner window, title "Olvex"; returns when it is closed.
void show_error_box(std::string_view text);
// A warning question with Retry and Cancel, title "Olvex"; true when the user chose Retry.
bool ask_retry_cancel(std::string_view text);

// ---- system events ----

// Calls `on_change` (from a thread of its own) whenever the host's network interfaces or
// addresses change. The error text is this system's registration error.
Expected<void> watch_network_changes(std::function<void()> on_change);

// Calls `on_resume` (from a thread of its own or the tray thread) once each time the system
// wakes from sleep. Without the system service for it, it does nothing.
void watch_resume(std::function<void()> on_resume);

// ---- tray ----

// Messages posted to the tray thread.
enum class TrayMessage : unsigned {
  Status = 0x8002,        // refresh icon and tooltip from the tray status
  UpdateNotice = 0x8003,  // show the pending update balloon
  LaunchError = 0x8004,   // show the pending client-launch error
  Close = 0x0010,         // close the tray (sends Exit, removes the icon)
};

// One entry of the tray's popup menu.
struct MenuItem {
  bool separator = false;
  std::string text;
  unsigned id = 0;      // returned when chosen; 0 means dismissed
  bool enabled = true;  // a disabled item is also shown grayed
};

// The drawing side of the tray; used on the tray thread only.
class TrayDisplay {
 public:
  virtual ~TrayDisplay() = default;
  // Icon for the connected or not-connected state, and the tooltip.
  virtual void show_status(bool connected, std::string_view tooltip) = 0;
  virtual void show_balloon(std::string_view title, std::string_view text) = 0;
  // An error box owned by the tray; returns when it is closed.
  virtual void show_error_box(std::string_view text) = 0;
  // Shows the menu at the cursor and returns the chosen id (0 when dismissed).
  virtual unsigned show_menu(std::span<const MenuItem> items) = 0;
};

// What the tray thread reports; implemented by the portable tray.
class TrayEvents {
 public:
  virtual ~TrayEvents() = default;
  // A command for the supervisor (a click, a signal, the window closing, a resume).
  virtual void send(TrayCommand command) = 0;
  // A message posted with post_tray_message (other than Close).
  virtual void on_message(TrayMessage message, TrayDisplay& display) = 0;
  // The user asked for the menu.
  virtual void on_menu(TrayDisplay& display) = 0;
  // The user clicked the update balloon.
  virtual void on_balloon_click() = 0;
  // The tray is up; `icon_px` is the small-icon size in use (0 when there is no icon).
  virtual void on_ready(int icon_px) = 0;
};

// Starts the detached tray thread "olvex-tray" running `entry`. Called once, on the main
// thread, before any other thread of the program exists.
Expected<void> start_tray_thread(std::function<void()> entry);
// Runs the tray on the calling thread until it is closed.
void run_tray(TrayEvents& events);
// Whether the tray window exists (messages posted now will be handled).
bool tray_exists();
// Posts a message to the tray thread from any thread; false when there is no tray.
bool post_tray_message(TrayMessage message);

}  // namespace olvex::platform
