// The HTTP/3 tunnel client against the real masque-node on loopback.
#include <gtest/gtest.h>

#include "h3_fixture.hpp"
#include "masque/core/padding.hpp"

// Needs the masque-node binary (built with the tools).
#ifdef MASQUE_NODE_BIN

namespace masque::core::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* ECHO_TARGET = "echo.test:443";

class H3Tunnel : public ::testing::Test {
 protected:
  testing::IoRuntime rt_{2};
  EchoServer echo_{rt_.executor()};
  std::string map_flag() const { return std::string(ECHO_TARGET) + "=" + echo_.addr(); }
};

// Bytes go both ways through a CONNECT to the echo server, with the padding framing off and on.
TEST_F(H3Tunnel, EchoBothWays) {
  for (std::size_t padding : {std::size_t{0}, std::size_t{1300}}) {
    SCOPED_TRACE(padding);
    NodeProcess node({"--map", map_flag(), "--padding", std::to_string(padding)});
    auto client = make_client(rt_.executor(), node.addr());
    const std::string data = pattern(300000, 1);
    auto got = rt_.run([&]() -> asio::awaitable<std::string> {
      auto session = co_await client->connect();
      if (!session) throw std::runtime_error(session.error().display());
      auto stream = co_await (*session)->open_stream(TargetAddr("echo.test", 443));
      if (!stream) throw std::runtime_error(stream.error().display());
      TunnelStream s = std::move(*stream);
      if (padding > 0) s = pad_stream(std::move(s), padding);
      co_return co_await round_trip(std::move(s), data);
    }());
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
  }
}

}  // namespace
}  // namespace masque::core::test

#endif  // MASQUE_NODE_BIN
