#include "masque/engine/error.hpp"

#include <gtest/gtest.h>

namespace masque::engine {
namespace {

TEST(Error, ChainDisplaysOutermostFirst) {
  auto e = Error("innermost").context("inner").context("outer");
  EXPECT_EQ(e.chain(), "outer: inner: innermost");
  EXPECT_EQ(e.message(), "outer");
  EXPECT_EQ(e.innermost().message(), "innermost");
  EXPECT_EQ(fmt::format("{}", e), "outer: inner: innermost");
}

TEST(Error, OsErrorText) {
  auto e = Error::os(std::error_code(ECONNREFUSED, std::system_category()));
  EXPECT_EQ(e.message(), "Connection refused (os error 111)");
}

}  // namespace
}  // namespace masque::engine
