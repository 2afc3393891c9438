// The portable tray: slots each behind its own lock, the tooltip and menu, the smallest icon image
// of at least the wanted size (else the largest), and texts cut to what the system shows.
#include "tray.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "build_config.hpp"
#include "icons.hpp"
#include "log.hpp"
#include "text.hpp"

namespace olvex {

namespace fs = std::filesystem;

namespace {

// Time the tray thread gets to remove its icon after being asked to close.
constexpr auto CLOSE_TRAY_WAIT = std::chrono::milliseconds(200);

// Hands out copies and moved-out values, never references, so the value is not touched outside the
// lock.
template <class T>
class Locked {
 public:
  // Serves as both store and take. Exchanging with nullopt reads and empties a slot under one
  // lock, so a text stored at the same moment is either returned or left waiting, not lost.
  T exchange(T v) {
    std::lock_guard lk(mu_);
    return std::exchange(value_, std::move(v));
  }
  T get() const {
    std::lock_guard lk(mu_);
    return value_;
  }

 private:
  mutable std::mutex mu_;
  T value_{};
};

// A value that can be set once; later values are dropped.
template <class T>
class SetOnce {
 public:
  void set(T v) {
    std::lock_guard lk(mu_);
    if (!value_) value_ = std::move(v);
  }
  std::optional<T> get() const {
    std::lock_guard lk(mu_);
    return value_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<T> value_;
};

// The slots are function-local statics: each is built on first use, thread-safely, so code that
// runs during static initialisation can use them too.
Locked<TrayStatus>& TRAY_STATUS() {
  static Locked<TrayStatus> v;
  return v;
}
std::atomic<bool> UPDATE_AVAILABLE{false};
Locked<std::optional<std::string>>& PENDING_UPDATE_NOTICE() {
  static Locked<std::optional<std::string>> v;
  return v;
}
Locked<std::optional<std::string>>& PENDING_LAUNCH_ERROR() {
  static Locked<std::optional<std::string>> v;
  return v;
}
SetOnce<std::shared_ptr<CommandChannel>>& COMMAND_SENDER() {
  static SetOnce<std::shared_ptr<CommandChannel>> v;
  return v;
}
SetOnce<fs::path>& LOG_PATH() {
  static SetOnce<fs::path> v;
  return v;
}

// With no tray nothing is posted, but the value stays in its slot for a later read.
void post_if_tray(platform::TrayMessage m) {
  if (platform::tray_exists()) platform::post_tray_message(m);
}

void open_product_site() {
  // A build without a site address has nothing to open.
  if (!product_site_url().empty()) platform::open_with_shell(product_site_url());
}

// Little-endian: starts at the highest byte and shifts down, so bytes 00 01 with n = 2 give 1,
// then 256. There is no bounds check; the caller must ensure that at + n lies within b.
std::uint32_t read_le(std::span<const std::uint8_t> b, std::size_t at, int n) {
  std::uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | b[at + static_cast<std::size_t>(i)];
  return v;
}

}  // namespace

void set_tray_status(TrayStatus status) {
  // The store must come before the post, or the tray could wake up and show the old status.
  TRAY_STATUS().exchange(std::move(status));
  post_if_tray(platform::TrayMessage::Status);
}

TrayStatus tray_status() { return TRAY_STATUS().get(); }

std::string tooltip_for(const TrayStatus& status) {
  switch (status.kind) {
    case TrayStatus::Kind::Connecting:
      return "Olvex — подключение…";
    case TrayStatus::Kind::Connected:
      return fmt::format("Olvex — подключён ({})", status.text);
    case TrayStatus::Kind::Failed:
      return fmt::format("Olvex — нет подключения: {}", status.text);
  }
  return {};
}

std::string tray_tooltip() { return tooltip_for(tray_status()); }

bool exchange_update_available(bool available) { return UPDATE_AVAILABLE.exchange(available); }

bool update_available() { return UPDATE_AVAILABLE.load(); }

void post_update_notice(std::string text) {
  PENDING_UPDATE_NOTICE().exchange(std::move(text));
  post_if_tray(platform::TrayMessage::UpdateNotice);
}

std::optional<std::string> take_pending_update_notice() { return PENDING_UPDATE_NOTICE().exchange(std::nullopt); }

void post_launch_error(std::string text) {
  PENDING_LAUNCH_ERROR().exchange(std::move(text));
  // Posts without asking tray_exists first, unlike the status and notice paths.
  platform::post_tray_message(platform::TrayMessage::LaunchError);
}

std::optional<std::string> take_pending_launch_error() { return PENDING_LAUNCH_ERROR().exchange(std::nullopt); }

void close_tray() {
  post_if_tray(platform::TrayMessage::Close);
  // The sleep runs in full even when there is no tray to close.
  std::this_thread::sleep_for(CLOSE_TRAY_WAIT);
}

void set_command_sender(std::shared_ptr<CommandChannel> channel) { COMMAND_SENDER().set(std::move(channel)); }

void send_tray_command(TrayCommand command) {
  // get() returns a copy of the shared_ptr, which keeps the channel alive during the send and
  // releases the slot's lock before it. The stored pointer must not be null.
  if (auto ch = COMMAND_SENDER().get()) (*ch)->send(command);
}

void set_log_path(fs::path path) { LOG_PATH().set(std::move(path)); }

std::optional<fs::path> log_path() { return LOG_PATH().get(); }

MenuState current_menu_state() {
  MenuState s;
  s.tooltip = tray_tooltip();
  if (auto p = log_path()) {
    std::error_code ec;
    // The error_code overload does not throw; a failed check gives false, which greys out the log
    // item.
    s.log_exists = fs::exists(*p, ec);
  }
  s.update_available = update_available();
  return s;
}

std::vector<platform::MenuItem> tray_menu(const MenuState& state) {
  using platform::MenuItem;
  const auto item = [](std::string text, unsigned id, bool enabled = true) {
    return MenuItem{false, std::move(text), id, enabled};
  };
  const MenuItem separator{true, {}, 0, true};
  std::vector<MenuItem> items;
  // Disabled, and its id 0 equals MENU_DISMISSED, so act_on_menu ignores it either way.
  items.push_back(item(state.tooltip, MENU_STATUS, false));
  items.push_back(separator);
  items.push_back(item("Открыть Olvex", MENU_OPEN_CLIENT));
  items.push_back(item("Открыть лог", MENU_OPEN_LOG, state.log_exists));
  if (state.update_available) items.push_back(item("Обновить Olvex", MENU_UPDATE));
  items.push_back(separator);
  items.push_back(item("Перезапустить подключение", MENU_RESTART));
  items.push_back(item("Выход", MENU_EXIT));
  return items;
}

void act_on_menu(unsigned id) {
  switch (id) {
    case MENU_OPEN_CLIENT:
      send_tray_command(TrayCommand::OpenClient);
      break;
    case MENU_OPEN_LOG:
      if (auto p = log_path()) platform::open_with_shell(path_text(*p));
      break;
    case MENU_RESTART:
      send_tray_command(TrayCommand::Restart);
      break;
    case MENU_UPDATE:
      open_product_site();
      break;
    case MENU_EXIT:
      send_tray_command(TrayCommand::Exit);
      break;
    default:
      break;  // dismissed
  }
}

std::span<const std::uint8_t> icon_file(TrayIcon icon) {
  return icon == TrayIcon::Connected ? icons::connected() : icons::not_connected();
}

std::optional<IconImage> load_icon_image(std::span<const std::uint8_t> ico, int wanted_px) {
  // Icon directory: reserved, type and count (2 bytes each), then 16-byte entries with the
  // width in byte 0, the image size at byte 8 and its offset at byte 12.
  std::optional<IconImage> best;
  const std::size_t count = ico.size() >= 6 ? read_le(ico, 4, 2) : 0;
  // The second condition stops at an entry cut off by the end of the file: 38 bytes hold 6 + 2 *
  // 16, so only two entries are read even if the count says five.
  for (std::size_t i = 0; i < count && 6 + 16 * (i + 1) <= ico.size(); ++i) {
    const std::size_t e = 6 + 16 * i;
    const int width = ico[e] == 0 ? 256 : ico[e];
    const std::size_t size = read_le(ico, e + 8, 4);
    const std::size_t offset = read_le(ico, e + 12, 4);
    // Testing offset first keeps the subtraction from wrapping, and no sum of two file-supplied
    // numbers is formed that could overflow.
    if (offset > ico.size() || size > ico.size() - offset) continue;  // not inside the file
    // For 20 px and widths 16, 32, 24: 16 is taken as the first, 32 replaces it for being wide
    // enough, and 24 replaces 32 for being narrower. Strict comparisons keep the earlier of two
    // equal widths.
    const bool better = !best || (width >= wanted_px ? best->width < wanted_px || width < best->width
                                                     : best->width < wanted_px && width > best->width);
    // The result views the caller's bytes, so they must outlive it.
    if (better) best = IconImage{ico.subspan(offset, size), width};
  }
  if (!best) tray_log().error("трей: в иконке нет изображения под {}px", wanted_px);
  return best;
}

void TrayController::send(TrayCommand command) { send_tray_command(command); }

void TrayController::on_message(platform::TrayMessage message, platform::TrayDisplay& display) {
  using platform::TrayMessage;
  switch (message) {
    case TrayMessage::Status: {
      // Read at the moment of use, so the newest status is shown.
      const auto status = tray_status();
      display.show_status(status.kind == TrayStatus::Kind::Connected,
                          cut_utf16_units(tooltip_for(status), TOOLTIP_MAX_UNITS));
      break;
    }
    case TrayMessage::UpdateNotice:
      // After two quick posts the first message may show the second text; the other message then
      // finds the slot empty and shows nothing.
      if (auto text = take_pending_update_notice()) {
        display.show_balloon("Olvex", cut_utf16_units(*text, BALLOON_MAX_UNITS));
      }
      break;
    case TrayMessage::LaunchError:
      if (auto text = take_pending_launch_error()) display.show_error_box(*text);
      break;
    case TrayMessage::Close:
      break;  // handled by the platform's tray
  }
}

void TrayController::on_menu(platform::TrayDisplay& display) {
  const auto items = tray_menu(current_menu_state());
  act_on_menu(display.show_menu(items));
}

void TrayController::on_balloon_click() { open_product_site(); }

void TrayController::on_ready(int icon_px) {
  if (icon_px > 0) tray_log().info("трей: окно готово, иконка {}x{}", icon_px, icon_px);
}

void tray_thread_main() {
  // Waking from sleep takes the same path as the Restart menu item.
  platform::watch_resume([] { send_tray_command(TrayCommand::Restart); });
  TrayController controller;
  platform::run_tray(controller);
}

}  // namespace olvex
