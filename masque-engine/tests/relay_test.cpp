// The tunnel relay over a real loopback client connection, with scripted tunnel halves.
#include "masque/engine/relay.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "masque/testing/halves.hpp"
#include "masque/testing/io.hpp"

namespace masque::engine {
namespace {

using asio::ip::tcp;
using masque::testing::ScriptedRecvHalf;

// How the client's connection ends after the tunnel stream's chunks: the stream's clean end is
// an orderly end for the client, a failed stream resets it, so that a cut answer never looks
// whole.
TEST(RelayTunnel, TheClientSeesHowTheStreamEnded) {
  struct Case {
    const char* name;
    bool stream_fails;
    asio::error::basic_errors want_errno;
    bool want_eof;
  };
  const Case cases[] = {
      {"clean end", false, {}, true},
      {"failed stream", true, asio::error::connection_reset, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    masque::testing::IoRuntime rt;
    tcp::acceptor acceptor(rt.ctx(), {asio::ip::address_v4::loopback(), 0});
    tcp::socket client(rt.ctx());
    client.connect(acceptor.local_endpoint());
    tcp::socket proxy_side = acceptor.accept();

    std::deque<ScriptedRecvHalf::Item> items;
    items.emplace_back(core::Bytes::copy(std::string_view("first part")));
    if (c.stream_fails) items.emplace_back(core::fail(core::TunnelError::other("stream reset: CANCEL")));
    auto log = std::make_shared<masque::testing::SendLog>();
    core::TunnelStream stream(std::make_unique<masque::testing::RecordingSendHalf>(log),
                              std::make_unique<ScriptedRecvHalf>(std::move(items)));
    auto relay =
        asio::co_spawn(rt.ctx(), relay_tunnel(std::move(proxy_side), std::move(stream), {}, 0), asio::use_future);

    std::string got(10, '\0');
    asio::read(client, asio::buffer(got));
    EXPECT_EQ(got, "first part");
    std::array<char, 16> more;
    core::SystemError ec;
    client.read_some(asio::buffer(more), ec);
    if (c.want_eof) {
      EXPECT_EQ(ec, asio::error::eof) << ec.message();
    } else if (ec == asio::error::eof) {
      // Under Wine the server's own poll of the socket can take the reset's error before the
      // read sees it, which then reads an end. A reset connection still refuses a write, where
      // a clean end would take it.
      const std::array<char, 1> byte{'x'};
      core::SystemError wec;
      for (int i = 0; i < 3 && !wec; ++i) {
        client.write_some(asio::buffer(byte), wec);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      EXPECT_TRUE(wec) << "the connection ended cleanly, not with a reset";
    } else {
      EXPECT_EQ(ec, c.want_errno) << ec.message();
    }
    client.close();
    EXPECT_EQ(relay.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }
}

// A receive half whose stream never ends nor sends: its wait ends only when the relay cuts it off.
class SilentRecvHalf final : public core::TunnelRecvHalf {
 public:
  asio::awaitable<core::Result<std::optional<core::Bytes>>> recv() override {
    asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await never.async_wait(asio::use_awaitable);
    co_return std::optional<core::Bytes>();
  }
};

// Once the client has ended its side, a tunnel side that never ends is cut off after the grace,
// not before: the relay ends and the client's connection with it.
TEST(RelayTunnel, TheOtherDirectionIsCutOffOnceTheGraceHasPassed) {
  using namespace std::chrono_literals;
  masque::testing::IoRuntime rt;
  tcp::acceptor acceptor(rt.ctx(), {asio::ip::address_v4::loopback(), 0});
  tcp::socket client(rt.ctx());
  client.connect(acceptor.local_endpoint());
  tcp::socket proxy_side = acceptor.accept();
  auto log = std::make_shared<masque::testing::SendLog>();
  core::TunnelStream stream(std::make_unique<masque::testing::RecordingSendHalf>(log),
                            std::make_unique<SilentRecvHalf>());
  constexpr auto grace = 300ms;
  auto relay =
      asio::co_spawn(rt.ctx(), relay_tunnel(std::move(proxy_side), std::move(stream), {}, 0, grace), asio::use_future);

  const auto start = std::chrono::steady_clock::now();
  client.shutdown(tcp::socket::shutdown_send);
  ASSERT_EQ(relay.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_GE(std::chrono::steady_clock::now() - start, grace);
  EXPECT_EQ(log->finishes, 1);
  std::array<char, 16> more;
  core::SystemError ec;
  client.read_some(asio::buffer(more), ec);
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
}

}  // namespace
}  // namespace masque::engine
