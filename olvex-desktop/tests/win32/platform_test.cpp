// The Win32 system services on a real system (under Wine in CI).
#include "platform/platform.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "platform/win32/win32.hpp"

namespace olvex::platform {
namespace {

namespace fs = std::filesystem;

// The process id keeps runs at the same time apart; leftovers under the same name are removed
// first, so each test starts with an empty folder.
fs::path fresh_folder(const char* name) {
  const auto dir = fs::temp_directory_path() / fmt::format("olvex-{}-{}", name, ::GetCurrentProcessId());
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// Binary mode keeps line ends as they were written. A file that cannot be opened reads as an empty
// string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Win32Platform, EnvironmentTextsAreUtf8AndUnsetIsNothing) {
  ASSERT_TRUE(::SetEnvironmentVariableW(L"OLVEX_TEST_VAR", L"C:\\Пользователи\\😀"));
  EXPECT_EQ(env_var("OLVEX_TEST_VAR"), "C:\\Пользователи\\😀");
  // An empty value is still a set variable, while passing null removes it; the two must give
  // different results.
  ASSERT_TRUE(::SetEnvironmentVariableW(L"OLVEX_TEST_VAR", L""));
  EXPECT_EQ(env_var("OLVEX_TEST_VAR"), "");
  ASSERT_TRUE(::SetEnvironmentVariableW(L"OLVEX_TEST_VAR", nullptr));
  EXPECT_EQ(env_var("OLVEX_TEST_VAR"), std::nullopt);
  // A lone surrogate is not valid Unicode.
  const wchar_t bad[] = {L'x', wchar_t(0xD800), 0};
  ASSERT_TRUE(::SetEnvironmentVariableW(L"OLVEX_TEST_VAR", bad));
  EXPECT_EQ(env_var("OLVEX_TEST_VAR"), std::nullopt);

  ASSERT_TRUE(::SetEnvironmentVariableW(L"LOCALAPPDATA", L"C:\\Данные"));
  EXPECT_EQ(local_app_data(), fs::path(L"C:\\Данные"));
}

TEST(Win32Platform, SecondMutexOfTheSessionFindsTheFirst) {
  EXPECT_EQ(acquire_single_instance(), InstanceLock::Acquired);
  // A named mutex disappears with its last handle, so this result also shows that the first call
  // keeps its handle open.
  EXPECT_EQ(acquire_single_instance(), InstanceLock::AlreadyRunning);
}

TEST(Win32Platform, LogFileMayBeRenamedAndDeletedWhileOpen) {
  const auto dir = fresh_folder("log");
  const auto path = dir / "olvex.log";
  auto file = open_append_shared(path);
  ASSERT_TRUE(file) << file.error().chain();
  EXPECT_EQ(write_some(*file, "one\n", 4), 4u);
  // Another program may read it, move it away and delete it while the program writes.
  EXPECT_EQ(slurp(path), "one\n");
  ASSERT_TRUE(::MoveFileExW(path.c_str(), (dir / "olvex.old.log").c_str(), 0)) << ::GetLastError();
  // The open handle follows the file to its new name, so this line lands in the renamed log.
  EXPECT_EQ(write_some(*file, "two\n", 4), 4u);
  EXPECT_EQ(slurp(dir / "olvex.old.log"), "one\ntwo\n");
  EXPECT_TRUE(::DeleteFileW((dir / "olvex.old.log").c_str())) << ::GetLastError();
  // Appending reopens at the end.
  auto again = open_append_shared(path);
  // The old name is free after the move, so this starts a new file.
  ASSERT_TRUE(again);
  EXPECT_EQ(write_some(*again, "three\n", 6), 6u);
  auto reopened = open_append_shared(path);
  ASSERT_TRUE(reopened);
  // The earlier handle is still open here, and the text must go after "three" instead of over it.
  EXPECT_EQ(write_some(*reopened, "four\n", 5), 5u);
  EXPECT_EQ(slurp(path), "three\nfour\n");
}

TEST(Win32Platform, MissingClientIsProgramNotFound) {
  const auto dir = fresh_folder("spawn");
  auto r = spawn_detached(dir / "AyuGram.exe", dir);
  ASSERT_FALSE(r);
  // A missing program gets this fixed text, without a system code.
  EXPECT_EQ(r.error().chain(), "program not found");
  // A file that is not a program: the system's text with its code.
  std::ofstream(dir / "AyuGram.exe") << "not a program";
  // The temporary stream above closes at the end of its statement, so the file is complete before
  // the start is tried.
  r = spawn_detached(dir / "AyuGram.exe", dir);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().chain().find(" (os error "), std::string::npos) << r.error().chain();
}

TEST(Win32Platform, SystemErrorTextsEndWithTheCode) {
  const auto e = win32::os_error(ERROR_FILE_NOT_FOUND).chain();
  EXPECT_TRUE(e.ends_with(" (os error 2)")) << e;
  // The description depends on the system language, so the test only asks that some text stands
  // before the code.
  EXPECT_GT(e.size(), std::string_view(" (os error 2)").size()) << e;
  EXPECT_NE(e.back(), '\n');
}

}  // namespace
}  // namespace olvex::platform
