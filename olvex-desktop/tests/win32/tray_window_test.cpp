// The tray window on a real Win32 message loop (under Wine in CI): which message and which
// notification event becomes which command, what the procedure returns, and closing.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/platform.hpp"

namespace olvex::platform {
namespace {

template <class Pred>
bool eventually(Pred pred) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class RecordingEvents final : public TrayEvents {
 public:
  void send(TrayCommand c) override {
    std::lock_guard lk(mu_);
    commands_.push_back(c);
  }
  void on_message(TrayMessage m, TrayDisplay& display) override {
    if (m == TrayMessage::Status) display.show_status(false, "Olvex — подключение…");
    std::lock_guard lk(mu_);
    messages_.push_back(m);
  }
  void on_menu(TrayDisplay&) override {
    std::lock_guard lk(mu_);
    ++menus_;
  }
  void on_balloon_click() override {
    std::lock_guard lk(mu_);
    ++balloon_clicks_;
  }
  void on_ready(int px) override {
    std::lock_guard lk(mu_);
    ready_px_ = px;
  }

  // Takes what was recorded so far.
  std::vector<TrayCommand> take_commands() {
    std::lock_guard lk(mu_);
    return std::exchange(commands_, {});
  }
  std::vector<TrayMessage> messages() {
    std::lock_guard lk(mu_);
    return messages_;
  }
  int menus() {
    std::lock_guard lk(mu_);
    return menus_;
  }
  int balloon_clicks() {
    std::lock_guard lk(mu_);
    return balloon_clicks_;
  }
  int ready_px() {
    std::lock_guard lk(mu_);
    return ready_px_;
  }

 private:
  std::mutex mu_;
  std::vector<TrayCommand> commands_;
  std::vector<TrayMessage> messages_;
  int menus_ = 0;
  int balloon_clicks_ = 0;
  int ready_px_ = -1;
};

TEST(Win32Tray, WindowProcedureTurnsMessagesIntoCommands) {
  RecordingEvents events;
  std::thread tray([&] { run_tray(events); });
  ASSERT_TRUE(eventually([] { return tray_exists(); }));
  HWND hwnd = ::FindWindowW(L"OlvexTrayWindow", L"Olvex");
  ASSERT_NE(hwnd, nullptr);
  EXPECT_FALSE(::IsWindowVisible(hwnd));
  ASSERT_TRUE(eventually([&] { return events.ready_px() >= 0; }));
  EXPECT_EQ(events.ready_px(), ::GetSystemMetrics(SM_CXSMICON));
  // The icon was added with the current status.
  EXPECT_EQ(events.messages(), std::vector{TrayMessage::Status});

  // SendMessageW runs the procedure on the tray thread and hands back its result.
  const UINT taskbar_created = ::RegisterWindowMessageW(L"TaskbarCreated");
  EXPECT_EQ(::SendMessageW(hwnd, taskbar_created, 0, 0), 0);
  EXPECT_EQ(events.messages(), (std::vector{TrayMessage::Status, TrayMessage::Status}));

  EXPECT_EQ(::SendMessageW(hwnd, WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, 0), 1);
  ::SendMessageW(hwnd, WM_POWERBROADCAST, PBT_APMSUSPEND, 0);
  ::SendMessageW(hwnd, WM_POWERBROADCAST, PBT_APMRESUMESUSPEND, 0);
  EXPECT_EQ(events.take_commands(), std::vector{TrayCommand::Restart});

  struct Click {
    UINT event;
    std::vector<TrayCommand> commands;
    int menus;
    int balloon_clicks;
  };
  const Click clicks[] = {
      {WM_LBUTTONUP, {TrayCommand::OpenClient}, 0, 0},
      {WM_LBUTTONDBLCLK, {TrayCommand::OpenClient}, 0, 0},
      {WM_RBUTTONUP, {}, 1, 0},
      {WM_CONTEXTMENU, {}, 2, 0},
      {0x0405 /* balloon clicked */, {}, 2, 1},
      {WM_MOUSEMOVE, {}, 2, 1},
      {WM_RBUTTONDOWN, {}, 2, 1},
  };
  for (const auto& c : clicks) {
    SCOPED_TRACE(c.event);
    // The high word carries the icon id in other notification versions: only the low word counts.
    EXPECT_EQ(::SendMessageW(hwnd, 0x8001, 1, MAKELPARAM(c.event, 1)), 0);
    EXPECT_EQ(events.take_commands(), c.commands);
    EXPECT_EQ(events.menus(), c.menus);
    EXPECT_EQ(events.balloon_clicks(), c.balloon_clicks);
  }

  // Posted from another thread: handled in order on the tray thread.
  EXPECT_TRUE(post_tray_message(TrayMessage::UpdateNotice));
  EXPECT_TRUE(post_tray_message(TrayMessage::LaunchError));
  EXPECT_TRUE(post_tray_message(TrayMessage::Status));
  ASSERT_TRUE(eventually([&] { return events.messages().size() == 5; }));
  EXPECT_EQ(events.messages(), (std::vector{TrayMessage::Status, TrayMessage::Status, TrayMessage::UpdateNotice,
                                            TrayMessage::LaunchError, TrayMessage::Status}));

  // Closing sends Exit, destroys the window and ends the loop.
  EXPECT_TRUE(post_tray_message(TrayMessage::Close));
  tray.join();
  EXPECT_FALSE(tray_exists());
  EXPECT_EQ(::FindWindowW(L"OlvexTrayWindow", L"Olvex"), nullptr);
  EXPECT_EQ(events.take_commands(), std::vector{TrayCommand::Exit});
  EXPECT_FALSE(post_tray_message(TrayMessage::Status));
}

}  // namespace
}  // namespace olvex::platform
