// The built program as a user starts it: fatal start-up errors, the second instance, the
// busy port and the headless tray's signals. Tests that bind 127.0.0.1:41080 carry
// "Port41080" in their names (CTest gives them the port's resource lock).
#include <signal.h>

#include <map>

#include <gtest/gtest.h>

#include "desktop_test_util.hpp"
#include "masque/core/asio.hpp"
#include "masque/testing/process.hpp"

namespace olvex {
namespace {

namespace fs = std::filesystem;
using masque::testing::read_file;
using testing::file_contains;

class ProgramTest : public testing::ProgramFixture {
 protected:
  // The program has reached its supervisor: the tray thread takes the signals from now on.
  bool supervising() const { return file_contains(log_file(), "не удалось подключиться: "); }
};

TEST_F(ProgramTest, MissingBootstrapSettingsIsFatal) {
  // A blank variable falls back to the built-in address, so a build that carries one would start
  // normally instead of failing.
  if (OLVEX_BUILTIN_URL_SET) GTEST_SKIP() << "this build carries built-in settings";
  auto p = start({}, {{"MASQUE_BOOTSTRAP_URL", "   "}});
  EXPECT_EQ(p->wait_exit(), 1);
  EXPECT_EQ(errors(), "Olvex: в сборке нет адреса подключения (OLVEX_BOOTSTRAP_URL/TOKEN)\n");
  // The start-up line is already in the log although the start fails, so the log is opened before
  // the settings are judged.
  EXPECT_TRUE(file_contains(log_file(), fmt::format(" INFO Olvex 1.0.0 запускается (autostart=false, "
                                                    "no_client=false); папка данных: {}\n",
                                                    (local / "Olvex").string())));
}

TEST_F(ProgramTest, UnwritableDataFolderIsFatal) {
  // Both candidates are blocked by plain files: the parent of the first folder and the fallback
  // folder itself. The error below names the fallback, the last one tried.
  masque::testing::write_file(dir / "blocked", "a file, not a folder");
  masque::testing::write_file(program / "olvex-data", "a file, not a folder");
  auto p = start({"--autostart"}, {{"LOCALAPPDATA", (dir / "blocked").string()}});
  EXPECT_EQ(p->wait_exit(), 1);
  const auto err = errors();
  EXPECT_TRUE(err.starts_with(fmt::format("Olvex: нет доступа к папке данных {}: ", (program / "olvex-data").string())))
      << err;
  // The system's own error text stands between the checked start and end, so neither its wording
  // nor its number is fixed here.
  EXPECT_TRUE(err.ends_with(")\n")) << err;
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(ProgramTest, SecondInstanceStartsTheClientAndExits_Port41080) {
  auto first = start();
  // The first program has to be established before the second starts, or the two would race for
  // the role of first instance. It has not connected and so has not started the client, which
  // leaves the marker to the second one.
  ASSERT_TRUE(supervising()) << errors();

  auto second = start();
  EXPECT_EQ(second->wait_exit(), 0);
  // The newline shows that the marker line is complete before it is compared as a whole.
  ASSERT_TRUE(file_contains(marker, "\n"));
  EXPECT_EQ(read_file(marker), program.string() + " 0\n");

  // Either switch suppresses the client, so the marker must still hold its single line at the end
  // of the test.
  auto autostarted = start({"--autostart", "--no-client"});
  EXPECT_EQ(autostarted->wait_exit(), 0);
  // Neither second start wrote to the log.
  const auto log = read_file(log_file());
  // Equal first and last positions mean the word occurs once, written by the first instance.
  EXPECT_EQ(log.find("запускается"), log.rfind("запускается"));

  first->signal(SIGTERM);
  EXPECT_EQ(first->wait_exit(), 0);
  EXPECT_EQ(read_file(marker), program.string() + " 0\n");
}

TEST_F(ProgramTest, SignalsActAsTrayCommands_Port41080) {
  auto p = start({"--no-client"});
  ASSERT_TRUE(supervising()) << errors();
  // The headless tray writes each status as its tooltip text.
  EXPECT_TRUE(file_contains(stderr_file, "Olvex — нет подключения: Connection refused (os error 111)\n"));

  // Were SIGHUP left to its default action, it would end the program and the marker expected from
  // SIGUSR1 would not appear.
  p->signal(SIGHUP);  // no engine: nothing to reconnect
  p->signal(SIGUSR1);
  ASSERT_TRUE(file_contains(marker, "\n"));
  EXPECT_EQ(read_file(marker), program.string() + " 0\n");

  p->signal(SIGTERM);
  EXPECT_EQ(p->wait_exit(), 0);
  const auto log = read_file(log_file());
  // SIGTERM takes the path of the tray's exit command, which is why the log names that command as
  // the reason.
  EXPECT_NE(log.find(" INFO завершение: команда «Выход» из трея\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("переподключение"), std::string::npos);
}

TEST_F(ProgramTest, BusyPortWithoutTerminalCancels_Port41080) {
  asio::io_context ctx;
  // Constructing the acceptor binds and listens, which is enough to occupy the port; the context
  // need not run.
  asio::ip::tcp::acceptor holder(ctx, {asio::ip::address_v4::loopback(), 41080});
  auto p = start();
  // With no terminal to answer the question, it counts as cancelled. The question and the final
  // error both end up on stderr.
  EXPECT_EQ(p->wait_exit(), 1);
  EXPECT_EQ(errors(),
            "Olvex: Порт 127.0.0.1:41080 уже занят другой программой — скорее всего, прокси или VPN.\n\n"
            "Закройте её и нажмите «Повторить».\n"
            "Olvex: порт 127.0.0.1:41080 занят — запуск отменён\n");
  EXPECT_TRUE(file_contains(log_file(), "ERROR порт 127.0.0.1:41080 занят\n"));
}

TEST_F(ProgramTest, LogRotatedAtStartOnlyAbove1MiB_Port41080) {
  struct Case {
    std::size_t size;
    bool rotated;
  };
  // The program has not run yet, so its data folder must be made before a log can be planted in
  // it.
  fs::create_directories(local / "Olvex");
  for (const auto c : {Case{1048576, false}, Case{1048577, true}}) {
    SCOPED_TRACE(c.size);
    // Removes what an earlier pass may have left, so the check for a missing old log does not
    // depend on the order of the cases.
    fs::remove(local / "Olvex" / "olvex.old.log");
    const std::string before(c.size, 'a');
    masque::testing::write_file(log_file(), before);
    auto p = start({"--no-client"});
    ASSERT_TRUE(supervising()) << errors();
    // The program must have exited before the files are compared and before the next pass starts,
    // which needs the same port.
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait_exit(), 0);
    const auto now = log();
    if (c.rotated) {
      EXPECT_EQ(read_file(local / "Olvex" / "olvex.old.log"), before);
      // The timestamp takes 27 characters and a space follows, so the text is found at position 28
      // when the start-up line comes first. If it is missing, find returns npos, which fails the
      // comparison too.
      EXPECT_TRUE(now.find(" INFO Olvex 1.0.0 запускается ") < 40) << now.substr(0, 80);
    } else {
      EXPECT_FALSE(fs::exists(local / "Olvex" / "olvex.old.log"));
      EXPECT_TRUE(now.starts_with(before));
      // The search starts behind the planted content, so the new line has to follow it.
      EXPECT_NE(now.find(" INFO Olvex 1.0.0 запускается ", before.size()), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace olvex
