// The client launcher against a stand-in client.
#include "launcher.hpp"

#include <gtest/gtest.h>

#include "desktop_test_util.hpp"
#include "masque/testing/io.hpp"

namespace olvex {
namespace {

namespace fs = std::filesystem;
using spdlog::level::level_enum;

TEST(Launcher, StartsTheClientInItsFolderWithoutArguments) {
  // The second name has spaces and non-ASCII letters, so a path that gets split or re-encoded on
  // the way to the client would show up here.
  for (const char* name : {"plain", "Папка с пробелами"}) {
    SCOPED_TRACE(name);
    masque::testing::TempDir dir;
    const auto folder = dir / name;
    fs::create_directories(folder);
    const auto marker = dir / "started";
    testing::write_fake_client(folder, marker);
    launch_client(folder);
    // The client runs as a separate process, so the test waits for the newline that ends its
    // record before comparing.
    ASSERT_TRUE(testing::file_contains(marker, "\n"));
    // Comparing the whole file checks the working folder, the zero arguments and that only one
    // start was recorded.
    EXPECT_EQ(masque::testing::read_file(marker), folder.string() + " 0\n");
  }
}

TEST(Launcher, MissingClientIsLoggedAndShownDirectlyWithoutTray) {
  masque::testing::TempDir dir;
  masque::testing::LogCapture log("info");
  ::testing::internal::CaptureStderr();
  // The folder is empty, so the start fails with "No such file".
  launch_client(dir.path());
  const auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(log->contains(
      level_enum::err,
      fmt::format("не удалось запустить {}: No such file or directory (os error 2)", (dir / "AyuGram").string())));
  EXPECT_EQ(err, "Olvex: Не удалось запустить клиент. Переустановите Olvex с сайта.\n");
}

}  // namespace
}  // namespace olvex
