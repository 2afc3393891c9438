// Error's chain display, and an OS error's text with its "(os error N)" suffix on Linux and on Windows.
#include "masque/engine/error.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>
#endif

namespace masque::engine {
namespace {

// A refused connection as the OS reports it, and how Error shows it. The Windows text comes
// from the system's message table, which differs between Windows versions and Wine.
#ifdef _WIN32
constexpr int REFUSED = WSAECONNREFUSED;
const auto REFUSED_TEXT =
    ::testing::AllOf(::testing::EndsWith(" (os error 10061)"), ::testing::Not(::testing::StartsWith(" ")),
                     ::testing::Not(::testing::StartsWith("Unknown")));
#else
constexpr int REFUSED = ECONNREFUSED;
const auto REFUSED_TEXT = ::testing::Eq("Connection refused (os error 111)");
#endif

TEST(Error, ChainDisplaysOutermostFirst) {
  auto e = Error("innermost").context("inner").context("outer");
  EXPECT_EQ(e.chain(), "outer: inner: innermost");
  EXPECT_EQ(e.message(), "outer");
  EXPECT_EQ(e.innermost().message(), "innermost");
  EXPECT_EQ(fmt::format("{}", e), "outer: inner: innermost");
}

TEST(Error, OsErrorText) {
  auto e = Error::os(std::error_code(REFUSED, std::system_category()));
  EXPECT_THAT(e.message(), REFUSED_TEXT);
}

}  // namespace
}  // namespace masque::engine
