// The Linux stand-ins: data folder base, single-instance lock, rtnetlink change events.
#include "platform/platform.hpp"

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "masque/testing/process.hpp"

namespace olvex::platform {
namespace {

namespace fs = std::filesystem;
using masque::testing::TempDir;

// Sets (or, for null, unsets) environment variables for one scope.
class ScopedEnv {
 public:
  // List each name once per scope: the destructor restores in list order, so a repeated name would
  // end up with its first override instead of the original value.
  ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (auto [name, value] : vars) {
      const char* old = std::getenv(name);
      // Copied into a string because a later setenv may invalidate the pointer that getenv
      // returned. nullopt records "was unset", which differs from an empty value.
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value) {
        ::setenv(name, value, 1);
      } else {
        ::unsetenv(name);
      }
    }
  }
  ~ScopedEnv() {
    for (auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(LinuxPlatform, LocalAppDataStandsInForTheFirstCandidate) {
  struct Case {
    const char* name;
    const char* local;
    const char* xdg;
    const char* home;
    std::optional<fs::path> expected;
  };
  // LOCALAPPDATA wins whenever it is set, even to an empty string. XDG_DATA_HOME counts only when
  // absolute, and HOME gets .local/share appended. The byte 0xFF cannot occur in UTF-8, so that
  // case falls through to the next variable.
  const std::vector<Case> cases = {
      {"localappdata", "/data/lad", "/data/xdg", "/home/u", fs::path("/data/lad")},
      {"empty_localappdata", "", "/data/xdg", "/home/u", fs::path("")},
      {"xdg", nullptr, "/data/xdg", "/home/u", fs::path("/data/xdg")},
      {"home", nullptr, nullptr, "/home/u", fs::path("/home/u/.local/share")},
      {"relative_xdg_ignored", nullptr, "rel/xdg", "/home/u", fs::path("/home/u/.local/share")},
      {"invalid_utf8_is_unset", "/data/\xff", "/data/xdg", "/home/u", fs::path("/data/xdg")},
      {"nothing", nullptr, nullptr, nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Setting or unsetting all three keeps the environment of whoever runs the tests out of the
    // result; it is restored after each case.
    ScopedEnv env{{"LOCALAPPDATA", c.local}, {"XDG_DATA_HOME", c.xdg}, {"HOME", c.home}};
    EXPECT_EQ(local_app_data(), c.expected);
  }
}

TEST(LinuxPlatform, SingleInstanceLockInTheRuntimeFolder) {
  TempDir dir;
  ScopedEnv env{{"XDG_RUNTIME_DIR", dir.path().c_str()}};
  auto first = acquire_single_instance();
  ASSERT_TRUE(first) << first.error().chain();
  EXPECT_EQ(*first, InstanceLock::Acquired);
  EXPECT_TRUE(fs::exists(dir / "OlvexDesktop.lock"));
  // A second holder, even in this process, finds it taken.
  auto second = acquire_single_instance();
  // A lock held elsewhere is a normal answer, not an error, so the call itself succeeds.
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, InstanceLock::AlreadyRunning);
}

TEST(LinuxPlatform, ExecutablePathIsThisProgram) {
  auto p = executable_path();
  ASSERT_TRUE(p);
  // Tied to the name of the test binary; renaming that target breaks this check.
  EXPECT_EQ(p->filename(), "olvex_desktop_tests");
}

// In a child process with a network namespace of its own: bringing its loopback interface up
// must reach the callback.
TEST(LinuxPlatform, NetworkChangesArriveFromRtnetlink) {
  // The fork keeps the new network namespace away from the other tests. The child leaves through
  // _exit so that it does not run the parent's exit handlers or report as a second test run. Code
  // 77 means skip; 2, 3 and 4 tell which step failed.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(77);
    std::promise<void> changed;
    auto fired = changed.get_future();
    // One link change can raise several events, and a second set_value on the promise would throw.
    std::once_flag once;
    // The watch has to start before the link comes up, or the event could be missed.
    if (!watch_network_changes([&] { std::call_once(once, [&] { changed.set_value(); }); })) ::_exit(2);
    if (std::system("ip link set lo up") != 0) ::_exit(3);
    ::_exit(fired.wait_for(std::chrono::seconds(10)) == std::future_status::ready ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child killed by a signal has no exit code to read, so this is checked first.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no network namespaces here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A link flapping 50 times in 5 s: changes keep arriving up to the last one, which is what the
// supervisor's 3 s quiet period counts from.
TEST(LinuxPlatform, FlappingLinkReportsUpToTheLastChange) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(77);
    // The veth pair gives a link that can be switched freely. Failing to create it counts as an
    // unsuitable environment, hence 77.
    if (std::system("ip link add flap0 type veth peer name flap1 2>/dev/null") != 0) ::_exit(77);
    std::atomic<int> changes{0};
    if (!watch_network_changes([&] { ++changes; })) ::_exit(2);
    for (int i = 0; i < 50; ++i) {
      // Read before the command runs, so an event that arrives before system() returns still
      // counts.
      const int before = changes.load();
      // Even steps bring the link up and odd ones take it down, so every command changes its
      // state; the last one, i = 49, is a "down".
      if (std::system(i % 2 ? "ip link set flap0 down" : "ip link set flap0 up") != 0) ::_exit(3);
      if (i == 49) {
        // Only the last change is waited for, up to 10 s; the callback count must rise above its
        // value from before that command.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (changes.load() == before && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::_exit(changes.load() > before ? 0 : 4);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // 50 changes over 5 s
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no network namespaces or veth links here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace olvex::platform
