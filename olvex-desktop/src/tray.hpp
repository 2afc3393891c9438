#pragma once
// The tray's portable half: the process-wide slots that the supervisor and the launcher fill
// and the tray thread reads, the tooltip and menu model, the icon choice, and what the tray
// does with each message and click. The platform's tray only draws what this half decides.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "events.hpp"
#include "platform/platform.hpp"
#include "tray_command.hpp"

namespace olvex {

// What the tray shows.
struct TrayStatus {
  enum class Kind {
    Connecting = 0,  // no text
    Connected = 1,   // text: a short label (the node name)
    Failed = 2,      // text: a short error text
  };
  Kind kind = Kind::Connecting;
  std::string text;

  static TrayStatus connecting() { return {}; }
  static TrayStatus connected(std::string label) { return {Kind::Connected, std::move(label)}; }
  static TrayStatus failed(std::string text) { return {Kind::Failed, std::move(text)}; }
  bool operator==(const TrayStatus&) const = default;
};

// Lengths of the icon record's text fields, in UTF-16 units without the terminating NUL.
inline constexpr std::size_t TOOLTIP_MAX_UNITS = 127;
inline constexpr std::size_t BALLOON_MAX_UNITS = 255;

inline constexpr std::string_view UPDATE_BALLOON_TEXT = "Доступно обновление Olvex. Нажмите, чтобы установить.";

// ---- TRAY_STATUS ----
// Replaces the status and asks the tray to show it. Any thread; never blocks beyond a lock.
void set_tray_status(TrayStatus status);
TrayStatus tray_status();
// "Olvex — подключение…", "Olvex — подключён (LABEL)", "Olvex — нет подключения: TEXT".
std::string tooltip_for(const TrayStatus& status);
// The tooltip of the current status.
std::string tray_tooltip();

// ---- UPDATE_AVAILABLE and PENDING_UPDATE_NOTICE ----
// Sets the flag and returns its previous value.
bool exchange_update_available(bool available);
bool update_available();
// Stores the balloon text (replacing a waiting one) and asks the tray to show it.
void post_update_notice(std::string text);
std::optional<std::string> take_pending_update_notice();

// ---- PENDING_LAUNCH_ERROR ----
// Stores the text (replacing a waiting one) and asks the tray to show it.
void post_launch_error(std::string text);
std::optional<std::string> take_pending_launch_error();

// Asks the tray to close and gives it 200 ms to remove its icon (a blocking sleep).
void close_tray();

// ---- set-once globals ----
// COMMAND_SENDER: the first value set wins.
void set_command_sender(std::shared_ptr<CommandChannel> channel);
// Sends to the supervisor; dropped without notice when there is no channel or it is closed.
void send_tray_command(TrayCommand command);
// LOG_PATH: the first value set wins.
void set_log_path(std::filesystem::path path);
std::optional<std::filesystem::path> log_path();

// ---- menu ----
enum MenuId : unsigned {
  MENU_DISMISSED = 0,
  MENU_STATUS = 0,  // the status line is never chosen
  MENU_OPEN_CLIENT = 1,
  MENU_OPEN_LOG = 2,
  MENU_RESTART = 3,
  MENU_UPDATE = 4,
  MENU_EXIT = 5,
};

struct MenuState {
  std::string tooltip;
  bool log_exists = false;  // LOG_PATH is set and the file exists
  bool update_available = false;
};
MenuState current_menu_state();
std::vector<platform::MenuItem> tray_menu(const MenuState& state);
// Carries out a chosen menu item.
void act_on_menu(unsigned id);

// ---- icons ----
enum class TrayIcon { Connected, NotConnected };
// The embedded icon files: six PNG images of 16 to 256 pixels each.
std::span<const std::uint8_t> icon_file(TrayIcon icon);

struct IconImage {
  std::span<const std::uint8_t> bytes;  // the image's data inside the icon file
  int width = 0;                        // in pixels (a width byte of 0 means 256)
};
// Among the images at least `wanted_px` wide the narrowest, else the widest; on equal widths
// the earlier entry. Logs and returns nothing when the file holds no usable image.
std::optional<IconImage> load_icon_image(std::span<const std::uint8_t> ico, int wanted_px);

// ---- the tray thread ----
// What the tray does with posted messages and clicks.
class TrayController final : public platform::TrayEvents {
 public:
  void send(TrayCommand command) override;
  void on_message(platform::TrayMessage message, platform::TrayDisplay& display) override;
  void on_menu(platform::TrayDisplay& display) override;
  void on_balloon_click() override;
  void on_ready(int icon_px) override;
};

// Entry of the tray thread.
void tray_thread_main();

}  // namespace olvex
