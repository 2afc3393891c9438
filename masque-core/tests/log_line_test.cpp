// The line formatter's timestamps: the part to the second is kept from one line to the next, so
// lines in the same second, in the next one, and after the clock went back must each read true.
#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <spdlog/details/log_msg.h>

#include "masque/core/log.hpp"

namespace masque::core {
namespace {

using namespace std::chrono;

std::string line_at(spdlog::formatter& f, system_clock::time_point t) {
  spdlog::details::log_msg msg(spdlog::source_loc{}, "masque_engine", spdlog::level::info, "hello");
  msg.time = t;
  spdlog::memory_buf_t out;
  f.format(msg, out);
  return {out.data(), out.size()};
}

TEST(LogLine, EachTimestampReadsTrueWhereTheSecondChangesOrGoesBack) {
  auto f = log::make_line_formatter();
  const auto base = sys_days{2027y / 1 / 1} + 23h + 59min + 59s;
  struct Case {
    system_clock::time_point at;
    const char* line;
  };
  const Case cases[] = {
      {base + 643905us, "2027-01-01T23:59:59.643905Z  INFO hello\n"},
      {base + 999999us, "2027-01-01T23:59:59.999999Z  INFO hello\n"},
      {base + 1s, "2027-01-02T00:00:00.000000Z  INFO hello\n"},
      {base + 1s + 7us, "2027-01-02T00:00:00.000007Z  INFO hello\n"},
      {base + 12us, "2027-01-01T23:59:59.000012Z  INFO hello\n"},  // the clock went back
      {base - 24h, "2026-12-31T23:59:59.000000Z  INFO hello\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(line_at(*f, c.at), c.line);
}

}  // namespace
}  // namespace masque::core
