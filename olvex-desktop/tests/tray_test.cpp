// The tray's portable half: tooltip and balloon texts, the menu model, the pending slots, the
// icon choice and the committed icon files.
#include "tray.hpp"

#include <gtest/gtest.h>

#include "masque/testing/io.hpp"
#include "masque/testing/files.hpp"
#include "text.hpp"

namespace olvex {
namespace {

namespace fs = std::filesystem;
using platform::MenuItem;
using platform::TrayMessage;

// Records what the tray would draw.
struct FakeDisplay final : platform::TrayDisplay {
  // One entry per call, in call order, so a test can check how often the status was drawn as well
  // as what was drawn.
  std::vector<std::pair<bool, std::string>> statuses;
  std::vector<std::string> balloons;
  std::vector<std::string> boxes;
  std::vector<MenuItem> menu;
  // The id handed back as if the user had clicked that item; 0 is a menu closed without a choice.
  unsigned choice = 0;

  void show_status(bool connected, std::string_view tooltip) override { statuses.emplace_back(connected, tooltip); }
  void show_balloon(std::string_view title, std::string_view text) override {
    // Checked here so that any test that shows a balloon also checks its title.
    EXPECT_EQ(title, "Olvex");
    balloons.emplace_back(text);
  }
  void show_error_box(std::string_view text) override { boxes.emplace_back(text); }
  unsigned show_menu(std::span<const MenuItem> items) override {
    // The span is only a view, so the items are copied to stay readable after the call. Each new
    // menu replaces the last one.
    menu.assign(items.begin(), items.end());
    return choice;
  }
};

// `n` counts copies, not bytes: 200 copies of "ж" are 200 UTF-16 units but 400 bytes of UTF-8.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(TrayTexts, TooltipPerStatus) {
  EXPECT_EQ(tooltip_for(TrayStatus::connecting()), "Olvex — подключение…");
  EXPECT_EQ(tooltip_for(TrayStatus::connected("nl-1")), "Olvex — подключён (nl-1)");
  EXPECT_EQ(tooltip_for(TrayStatus::failed("connection refused")), "Olvex — нет подключения: connection refused");
}

// The texts are UTF-8 while the limit counts UTF-16 units, so the result is converted before it is
// measured. 127 units plus the terminator fill the 128-unit tooltip field of the Windows
// notification icon.
TEST(TrayTexts, StatusMessageShowsTheNewestStatusCutTo127Units) {
  struct Case {
    const char* name;
    TrayStatus status;
    bool connected;
    std::size_t units;
  };
  const std::string prefix = "Olvex — подключён (";  // 19 UTF-16 units
  // A connected tooltip spends 19 units before the name and one on the closing bracket: "nl-1"
  // gives 19 + 4 + 1 = 24. With 107 letters the text reaches 126, and the emoji's two units would
  // make 128, so the cut falls at 126.
  const std::vector<Case> cases = {
      {"short", TrayStatus::connected("nl-1"), true, 24},
      {"ascii_long", TrayStatus::connected(std::string(200, 'n')), true, 127},
      {"cyrillic_long", TrayStatus::failed(repeat("ж", 200)), false, 127},
      // A character outside the basic plane takes two units and is never split: the one that
      // would straddle the limit is left out.
      {"astral_at_limit", TrayStatus::connected(std::string(107, 'n') + "😀"), true, 126},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Two statuses are set before one message arrives; only the second may be drawn. The
    // controller is created after both, so the status lives outside it and carries over from test
    // to test.
    set_tray_status(TrayStatus::failed("older"));
    set_tray_status(c.status);
    FakeDisplay d;
    TrayController().on_message(TrayMessage::Status, d);
    ASSERT_EQ(d.statuses.size(), 1u);
    EXPECT_EQ(d.statuses[0].first, c.connected);
    const auto full = tooltip_for(c.status);
    // The prefix check shows that the cut only drops the tail, and the unit count shows that it
    // drops no more than it has to.
    EXPECT_TRUE(full.starts_with(d.statuses[0].second));
    EXPECT_EQ(to_utf16(d.statuses[0].second).size(), c.units);
  }
}

TEST(TrayTexts, UpdateBalloonOncePerPostAndCutTo255Units) {
  FakeDisplay d;
  TrayController tray;
  // Each "я" is one UTF-16 unit but two bytes, so the expected 255 letters take 510 bytes; a cut
  // made at 255 bytes would leave 127 letters and fail.
  post_update_notice(repeat("я", 300));
  tray.on_message(TrayMessage::UpdateNotice, d);
  tray.on_message(TrayMessage::UpdateNotice, d);  // the slot is empty now
  ASSERT_EQ(d.balloons.size(), 1u);
  EXPECT_EQ(d.balloons[0], repeat("я", 255));
}

TEST(TrayTexts, NewerLaunchErrorReplacesAWaitingOne) {
  FakeDisplay d;
  TrayController tray;
  post_launch_error("первая");
  post_launch_error("вторая");
  // The first message shows the later text and empties the slot, so the second one shows nothing
  // and a single box remains.
  tray.on_message(TrayMessage::LaunchError, d);
  tray.on_message(TrayMessage::LaunchError, d);
  EXPECT_EQ(d.boxes, std::vector<std::string>{"вторая"});
}

struct ItemView {
  std::string text;
  unsigned id;
  bool enabled;
  bool operator==(const ItemView&) const = default;
};
// GoogleTest finds this by name in the type's namespace and uses it to print readable items when a
// comparison fails.
void PrintTo(const ItemView& v, std::ostream* os) { *os << v.text << "#" << v.id << (v.enabled ? "" : "(grayed)"); }

std::vector<ItemView> view(const std::vector<MenuItem>& items) {
  std::vector<ItemView> out;
  // Separators all become the same fixed value, so the tests do not depend on what their other
  // fields hold.
  for (const auto& i : items) out.push_back(i.separator ? ItemView{"---", 0, true} : ItemView{i.text, i.id, i.enabled});
  return out;
}

TEST(TrayMenu, ItemsIdsAndStates) {
  const std::string tip = "Olvex — подключён (nl-1)";
  const ItemView status{tip, 0, false}, sep{"---", 0, true}, open{"Открыть Olvex", 1, true},
      restart{"Перезапустить подключение", 3, true}, exit{"Выход", 5, true}, update{"Обновить Olvex", 4, true};
  // Both flags flip between the two calls. The log item turns grey but keeps its place, while the
  // update item appears only in the second menu. Ids do not follow position: the update item has
  // id 4 yet stands above restart with id 3.
  EXPECT_EQ(view(tray_menu({tip, true, false})),
            (std::vector<ItemView>{status, sep, open, {"Открыть лог", 2, true}, sep, restart, exit}));
  EXPECT_EQ(view(tray_menu({tip, false, true})),
            (std::vector<ItemView>{status, sep, open, {"Открыть лог", 2, false}, update, sep, restart, exit}));
}

// LOG_PATH and COMMAND_SENDER can be set once per process: this test owns them.
TEST(TrayMenu, LogItemFollowsTheFileAndChoicesReachTheSupervisor) {
  // Static because the log path stays set after this test ends; the folder lasts as long as the
  // process does.
  static masque::testing::TempDir dir;
  const auto log = dir / "olvex.log";
  set_log_path(log);
  set_log_path(dir / "other.log");  // dropped: the first value stays
  auto channel = std::make_shared<CommandChannel>();
  set_command_sender(channel);
  // Both values are shared by the whole process, so they are set here rather than taken from
  // whichever test ran before.
  set_tray_status(TrayStatus::connecting());
  exchange_update_available(false);

  FakeDisplay d;
  TrayController tray;
  tray.on_menu(d);
  EXPECT_EQ(view(d.menu)[0], (ItemView{"Olvex — подключение…", 0, false}));
  // The log file does not exist yet. Once it is written below, the same controller enables the
  // item, so the file is looked up each time the menu opens.
  EXPECT_EQ(view(d.menu)[3], (ItemView{"Открыть лог", 2, false}));
  masque::testing::write_file(log, "x");
  tray.on_menu(d);
  EXPECT_EQ(view(d.menu)[3], (ItemView{"Открыть лог", 2, true}));
  EXPECT_EQ(log_path(), log);

  // Ids 1, 3 and 5 send OpenClient, Restart and Exit; 0 sends nothing.
  for (unsigned choice : {1u, 0u, 3u, 5u}) {
    d.choice = choice;
    tray.on_menu(d);
  }
  tray.send(TrayCommand::Restart);  // as a resume or a signal does
  // Commands come out in the order they were sent, and the second Restart is kept as an entry of
  // its own.
  std::vector<TrayCommand> got;
  while (channel->ready()) got.push_back(*channel->take());
  EXPECT_EQ(got, (std::vector<TrayCommand>{TrayCommand::OpenClient, TrayCommand::Restart, TrayCommand::Exit,
                                           TrayCommand::Restart}));
}

// An icon directory with the given width bytes; image i holds the single byte i.
std::vector<std::uint8_t> ico_with(std::vector<std::uint8_t> widths) {
  // A 6-byte header, one 16-byte entry per image, then the image bytes. For six images the data
  // starts at 6 + 96 = 102. The offset is stored in one byte, so at most 14 images fit.
  const std::size_t n = widths.size();
  std::vector<std::uint8_t> f = {0, 0, 1, 0, static_cast<std::uint8_t>(n), 0};
  for (std::size_t i = 0; i < n; ++i) {
    const auto offset = static_cast<std::uint8_t>(6 + 16 * n + i);
    const std::uint8_t e[16] = {widths[i], widths[i], 0, 0, 1, 0, 32, 0, 1, 0, 0, 0, offset, 0, 0, 0};
    f.insert(f.end(), e, e + 16);
  }
  for (std::size_t i = 0; i < n; ++i) f.push_back(static_cast<std::uint8_t>(i));
  return f;
}

// A width byte of 0 means 256. If no image is wide enough the widest is taken, as with 300, and
// among equal widths the first wins.
TEST(TrayIcons, ChoosesTheNarrowestImageAtLeastAsWide) {
  struct Case {
    std::vector<std::uint8_t> widths;
    int wanted;
    int index;
    int width;
  };
  const std::vector<Case> cases = {
      {{16, 32, 48, 64, 128, 0}, 16, 0, 16},
      {{16, 32, 48, 64, 128, 0}, 20, 1, 32},
      {{16, 32, 48, 64, 128, 0}, 300, 5, 256},
      {{16, 32, 48, 64, 128, 0}, 1, 0, 16},
      {{16, 32, 48, 64, 128, 0}, 65, 4, 128},
      {{0, 128, 64, 48, 32, 16}, 24, 4, 32},
      {{32, 32}, 20, 0, 32},
      {{16, 16}, 20, 0, 16},
      {{16, 48, 32}, 40, 1, 48},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.widths) + " for " + std::to_string(c.wanted));
    const auto file = ico_with(c.widths);
    const auto img = load_icon_image(file, c.wanted);
    ASSERT_TRUE(img);
    EXPECT_EQ(img->width, c.width);
    ASSERT_EQ(img->bytes.size(), 1u);
    // The single byte tells which entry was picked, which the width alone cannot do for {32, 32}.
    EXPECT_EQ(img->bytes[0], c.index);
  }
}

TEST(TrayIcons, NoUsableImageIsLogged) {
  masque::testing::LogCapture log("info");
  auto broken = ico_with({16});
  // Byte 12 of an entry is the low byte of its data offset; the whole file is only 6 + 16 + 1 = 23
  // bytes long.
  broken[6 + 12] = 200;  // the image lies outside the file
  for (const auto& file : {std::vector<std::uint8_t>{0, 0, 1, 0, 0, 0}, std::vector<std::uint8_t>{}, broken}) {
    EXPECT_FALSE(load_icon_image(file, 20));
  }
  // One line for each of the three files: a directory with no entries, an empty file and the bad
  // offset.
  EXPECT_EQ(log->count_containing("трей: в иконке нет изображения под 20px"), 3u);
}

TEST(TrayIcons, CommittedFilesHoldSixPngImages) {
  for (auto icon : {TrayIcon::Connected, TrayIcon::NotConnected}) {
    const auto file = icon_file(icon);
    ASSERT_GE(file.size(), 6u);
    EXPECT_EQ(file[2], 1);  // an icon, not a cursor
    EXPECT_EQ(file[4], 6);
    for (int wanted : {16, 32, 48, 64, 128, 256}) {
      const auto img = load_icon_image(file, wanted);
      ASSERT_TRUE(img);
      EXPECT_EQ(img->width, wanted);
      // A PNG whose header says the same width.
      ASSERT_GT(img->bytes.size(), 24u);
      EXPECT_EQ(std::string(img->bytes.begin() + 1, img->bytes.begin() + 4), "PNG");
      // The width follows the 8-byte signature and the 4-byte length and type of the first chunk,
      // high byte first: 0, 0, 1, 0 is 256.
      const int png_width = img->bytes[16] << 24 | img->bytes[17] << 16 | img->bytes[18] << 8 | img->bytes[19];
      EXPECT_EQ(png_width, wanted);
    }
    EXPECT_EQ(load_icon_image(file, 20)->width, 32);  // 125 % scaling
    EXPECT_EQ(load_icon_image(file, 300)->width, 256);
  }
  EXPECT_FALSE(std::ranges::equal(icon_file(TrayIcon::Connected), icon_file(TrayIcon::NotConnected)));
}

}  // namespace
}  // namespace olvex
