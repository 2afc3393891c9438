// The log file: rotation at start-up, the line layout, the OLVEX_LOG filter, whole lines from
// many threads.
#include "log.hpp"

#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "masque/core/log.hpp"
#include "masque/testing/files.hpp"

namespace olvex {
namespace {

namespace fs = std::filesystem;
using masque::testing::read_file;
using masque::testing::TempDir;
using masque::testing::write_file;

// What stands at olvex.old.log before the program starts. Locked is a non-empty folder, which
// neither a plain remove nor a rename of a file onto it can displace.
enum class Old { Absent, File, Locked };

struct RotationCase {
  const char* name;
  std::optional<std::size_t> current_size;  // nothing: no current log
  Old old;
  bool rotated;
};
// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of
// RotationCase. Without it a failure message would show the raw bytes of the struct.
void PrintTo(const RotationCase& c, std::ostream* os) { *os << c.name; }

class LogRotationTest : public ::testing::TestWithParam<RotationCase> {};

TEST_P(LogRotationTest, RotatesOnlyAbove1MiB) {
  const auto& c = GetParam();
  TempDir dir;
  const auto current = dir / "olvex.log";
  const auto old = dir / "olvex.old.log";
  // Stays empty when there is no log, so `before + line` below is the right expectation for that
  // case too.
  const std::string before = c.current_size ? std::string(*c.current_size, 'a') : "";
  if (c.current_size) write_file(current, before);
  if (c.old == Old::File) write_file(old, "older");
  // A folder that cannot be deleted or replaced stands in for a file held open elsewhere.
  if (c.old == Old::Locked) {
    fs::create_directory(old);
    write_file(old / "busy", "x");
  }

  // One call decides on rotation and opens the log. Writing through the returned handle shows that
  // it belongs to the new current file after a rotation and appends to the existing one otherwise.
  auto file = prepare_log_file(dir.path());
  ASSERT_TRUE(file) << file.error().chain();
  // Cyrillic letters take two bytes each in UTF-8: 22 for the letters, one for the space and one
  // for the newline. The write below has to report 24 bytes, not 13 characters.
  const std::string line = "новая строка\n";
  ASSERT_EQ(platform::write_some(*file, line.data(), line.size()), line.size());

  // A rotation moves the complete previous content, so "older" is gone in the replaces_old case
  // and the current log holds just the new line.
  if (c.rotated) {
    EXPECT_EQ(read_file(old), before);
    EXPECT_EQ(read_file(current), line);
  } else {
    EXPECT_EQ(read_file(current), before + line);
    switch (c.old) {
      case Old::File:
        EXPECT_EQ(read_file(old), "older");
        break;
      case Old::Absent:
        EXPECT_FALSE(fs::exists(old));
        break;
      // Failing to rotate is no start-up error: the log was opened above and keeps growing past
      // the limit.
      case Old::Locked:
        EXPECT_TRUE(fs::is_directory(old));
        break;
    }
  }
}

// The limit is inclusive: 1024 * 1024 = 1048576 bytes stay in place and one byte more rotates.
// old_cannot_go is above the limit as well, yet expects no rotation.
INSTANTIATE_TEST_SUITE_P(Cases, LogRotationTest,
                         ::testing::Values(RotationCase{"no_log_yet", std::nullopt, Old::Absent, false},
                                           RotationCase{"exactly_1MiB", 1048576, Old::Absent, false},
                                           RotationCase{"one_byte_more", 1048577, Old::Absent, true},
                                           RotationCase{"replaces_old", 1048577, Old::File, true},
                                           RotationCase{"small_keeps_old", 10, Old::File, false},
                                           RotationCase{"old_cannot_go", 1048577, Old::Locked, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Installs the file sink with OLVEX_LOG set to `filter` (unset when null); restores after.
class LogFileTest : public ::testing::Test {
 protected:
  // The variable is set before the logging calls so that they see it. A failed ASSERT leaves just
  // this helper, not the test that called it.
  void open_with_filter(const char* filter) {
    masque::testing::set_env("OLVEX_LOG", filter ? std::optional<std::string>(filter) : std::nullopt);
    auto file = prepare_log_file(dir.path());
    ASSERT_TRUE(file);
    ASSERT_TRUE(setup_logging(dir.path(), *file));
  }
  // Sinks and filter outlive the fixture, so they are put back for later tests. The body runs
  // before `dir` is destroyed, which lets go of the file sink while its folder still exists.
  ~LogFileTest() override {
    masque::testing::set_env("OLVEX_LOG", std::nullopt);
    masque::core::log::set_sinks({});
    masque::core::log::set_filter("info");
  }
  // Reads the file afresh on each call. getline also yields a last piece without a newline, so a
  // cut-off line would show up in the result.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    std::istringstream in(read_file(dir / "olvex.log"));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  TempDir dir;
};

// A file that passes its limit while running is rotated between two lines: the old file and
// the new one hold every line, whole and in order, also with several threads writing.
TEST(LogRotation, WhileRunningBetweenLinesLosingNone) {
  TempDir dir;
  auto file = prepare_log_file(dir.path());
  ASSERT_TRUE(file);
  // 400 lines of 73 bytes are 29 KiB: one rotation at 20 KiB.
  constexpr std::uintmax_t LIMIT = 20 * 1024;
  ASSERT_TRUE(setup_logging(dir.path(), *file, LIMIT));
  // The numbers fit one rotation exactly: 280 lines are 20440 bytes and the next would pass 20480.
  // The other 120 lines take 8760 bytes, too few for a second rotation, which would replace the
  // old file and lose lines.
  constexpr int THREADS = 4, LINES = 100;
  std::vector<std::thread> writers;
  for (int t = 0; t < THREADS; ++t) {
    writers.emplace_back([t] {
      // The padded {:03} keeps all lines at the same length, on which the size calculation rests.
      for (int i = 0; i < LINES; ++i) desktop_log().info("writer {} line {:03} {}", t, i, std::string(20, 'x'));
    });
  }
  // The writers must be done before the sink is removed, or their last lines would have nowhere to
  // go. The sink in turn goes before the files are read and the folder is deleted.
  for (auto& w : writers) w.join();
  masque::core::log::set_sinks({});

  const auto old = read_file(dir / "olvex.old.log");
  const auto current = read_file(dir / "olvex.log");
  // Together the two bounds say that rotation comes before the line that would overshoot, and not
  // much earlier: 20440 lies between 20380 and 20480.
  EXPECT_GT(old.size(), LIMIT - 100);
  EXPECT_LE(old.size(), LIMIT);
  EXPECT_FALSE(current.empty());
  std::map<int, int> next;  // writer -> next line number it must have written
  // The old file comes first, because its lines were written before those in the current one.
  std::istringstream in(old + current);
  const std::regex line_re(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z  INFO writer (\d) line (\d{3}) x{20}$)");
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line_re)) << l;
    const int w = std::stoi(m[1]), n = std::stoi(m[2]);
    // Order is checked per writer, since the threads interleave freely. A missing creator entry
    // starts at 0, the first line number. Continuing from n + 1 makes one lost line give one
    // failure instead of a chain of them.
    EXPECT_EQ(n, next[w]) << "writer " << w;
    next[w] = n + 1;
  }
  // Catches lines lost at a writer's end, which leave no gap for the check above to notice.
  for (int t = 0; t < THREADS; ++t) EXPECT_EQ(next[t], LINES) << "writer " << t;
}

// Levels are right-aligned to five characters, and the first group keeps the padding. That is why
// expected texts start with " INFO" or " WARN" but with "ERROR".
const std::regex LINE(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z (TRACE|DEBUG| INFO| WARN|ERROR) (.*)$)");

// Drops the timestamp so that lines can be compared with fixed texts. ASSERT cannot be used in a
// function that returns a value; a line that does not match is reported and adds a lone space to
// the result.
std::vector<std::string> bodies(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(l, m, LINE)) << l;
    out.push_back(m[1].str() + " " + m[2].str());
  }
  return out;
}

struct FilterCase {
  const char* name;
  const char* filter;
  std::vector<std::string> written;
};
void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.name; }

// Takes the parameter through WithParamInterface because TestWithParam would bring in a second
// ::testing::Test base beside the one from LogFileTest.
class LogFilterTest : public LogFileTest, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(LogFilterTest, WritesTheLinesTheFilterPasses) {
  const auto& c = GetParam();
  open_with_filter(c.filter);
  desktop_log().debug("отладка");
  desktop_log().info("привет, мир");
  tray_log().warn("трей: предупреждение");
  masque::core::log::get("masque_engine::socks5").debug("socks5 detail");
  masque::core::log::get("masque_engine").error("engine error");
  EXPECT_EQ(bodies(lines()), c.written);
}

// In child_target the bare "warn" is the default, and masque_engine=debug also covers
// masque_engine::socks5, so its debug line passes. Olvex=info lets the info line through but not
// the debug line. One unknown level, as in invalid_is_info, gives the same lines as an unset
// variable.
INSTANTIATE_TEST_SUITE_P(
    Cases, LogFilterTest,
    ::testing::Values(
        FilterCase{"unset", nullptr, {" INFO привет, мир", " WARN трей: предупреждение", "ERROR engine error"}},
        FilterCase{"child_target",
                   "warn,masque_engine=debug,Olvex=info",
                   {" INFO привет, мир", " WARN трей: предупреждение", "DEBUG socks5 detail", "ERROR engine error"}},
        FilterCase{"invalid_is_info",
                   "info,masque_engine=loud",
                   {" INFO привет, мир", " WARN трей: предупреждение", "ERROR engine error"}},
        FilterCase{"error_only", "error", {"ERROR engine error"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LogFileTest, LinesFromManyThreadsStayWhole) {
  open_with_filter(nullptr);
  constexpr int THREADS = 8, LINES = 300;
  const std::string payload(400, 'z');
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    // `t` is copied because the loop changes it while threads start. The payload can be shared by
    // reference, as the threads are joined before it goes out of scope.
    threads.emplace_back([&, t] {
      for (int i = 0; i < LINES; ++i) desktop_log().info("поток {} строка {} {}", t, i, payload);
    });
  }
  for (auto& th : threads) th.join();
  const auto written = bodies(lines());
  // lines() reads just olvex.log, so the count of 2400 also requires that no rotation happens
  // during this run of about 1.1 MB.
  ASSERT_EQ(written.size(), std::size_t{THREADS * LINES});
  const std::regex body(R"( INFO поток \d строка \d+ z{400})");
  for (const auto& b : written) ASSERT_TRUE(std::regex_match(b, body)) << b;
}

}  // namespace
}  // namespace olvex
