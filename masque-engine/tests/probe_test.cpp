// The health probe and stream opening against masque-node: one stream to the probe target,
// refused streams dropping the session, an open past the node's stream limit or towards a target
// the node cannot reach leaving it up.
#include "masque/engine/probe.hpp"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include "masque/engine/engine.hpp"
#include "masque/engine/proxy.hpp"
#include "masque/testing/io.hpp"
#include "masque/testing/ports.hpp"
#include "peers.hpp"

namespace masque::engine {
namespace {

using namespace std::chrono_literals;
using spdlog::level::info;
using spdlog::level::warn;
using testing::NodeProcess;

class ProbeTest : public ::testing::Test {
 protected:
  std::shared_ptr<Engine> static_engine(std::uint16_t port, TransportMode mode) {
    EngineConfig c;
    c.static_node = StaticNode{"node.test", masque::testing::test_pki().ca_text(), std::nullopt,
                               core::SocketAddr(asio::ip::make_address("127.0.0.1"), port), false};
    c.transport_mode = mode;
    auto e = rt_.run(create_engine(std::move(c)));
    if (!e) throw std::runtime_error(e.error().chain());
    return *e;
  }
  bool has_session(const std::shared_ptr<Engine>& e) {
    return rt_.run([](std::shared_ptr<Engine> e) -> asio::awaitable<bool> {
      auto s = co_await e->session().lock();
      co_return *s != nullptr;
    }(e));
  }

  masque::testing::IoRuntime rt_;
  masque::testing::LogCapture logs_{"debug"};
};

TEST_F(ProbeTest, OpensOneStreamToTheProbeTargetThroughTheNode) {
  // The node dials the probe target at a local listener instead.
  asio::ip::tcp::acceptor target(rt_.ctx(), {asio::ip::make_address("127.0.0.1"), 0});
  NodeProcess node({"--map", fmt::format("{}=127.0.0.1:{}", PROBE_TARGET, target.local_endpoint().port())});
  auto engine = static_engine(node.port(), TransportMode::Auto);

  auto result = rt_.run(health_probe(engine));
  ASSERT_TRUE(result) << result.error().chain();
  EXPECT_TRUE(has_session(engine));
  // The node really reached the target.
  core::SystemError ec;
  target.non_blocking(true);
  asio::ip::tcp::socket accepted(rt_.ctx());
  EXPECT_TRUE(masque::testing::wait_until([&] {
    target.accept(accepted, ec);
    return !ec;
  })) << ec.message();
}

TEST_F(ProbeTest, RefusedStreamsDropTheSession) {
  NodeProcess node({"--h3-status", "503"});
  auto engine = static_engine(node.port(), TransportMode::H3Only);

  auto result = rt_.run(health_probe(engine));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().chain(), "could not open tunnel after reconnect");
  EXPECT_EQ(logs_->count_containing("tunnel open failed (attempt 1): "), 1u);
  EXPECT_EQ(logs_->count_containing("tunnel open failed (attempt 2): "), 1u);
  EXPECT_TRUE(logs_->contains(info, "session dropped: health probe failed"));
  EXPECT_FALSE(has_session(engine));
}

// The node allows one stream at a time and the first is still open: the second open waits for
// stream credit that does not come while it is open. The session is alive and full, so it is
// kept (dropping it would end the open stream), the open fails alone, and once the first stream
// has closed the next open gets its credit on the same session.
TEST_F(ProbeTest, AnOpenBeyondTheNodesStreamLimitLeavesTheSessionUp) {
  for (const bool h2 : {false, true}) {
    SCOPED_TRACE(h2 ? "h2" : "h3");
    logs_->clear();
    asio::ip::tcp::acceptor target(rt_.ctx(), {asio::ip::make_address("127.0.0.1"), 0});
    const core::SocketAddr mapped(asio::ip::make_address("10.9.9.9"), 443);
    NodeProcess node({h2 ? "--h2-max-streams" : "--h3-max-streams", "1", "--map",
                      fmt::format("10.9.9.9:443=127.0.0.1:{}", target.local_endpoint().port())});
    auto engine = static_engine(node.port(), h2 ? TransportMode::H2Only : TransportMode::H3Only);

    auto first = rt_.run(open_tunnel_stream(engine, mapped));
    ASSERT_TRUE(first) << first.error().chain();
    auto second = rt_.run(open_tunnel_stream(engine, mapped), 30s);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().chain(), "the node allows no more streams on the session");
    EXPECT_EQ(logs_->count_containing("tunnel open failed (attempt 1): no answer within 8s — the node allows no more "
                                      "streams (1 open); session kept"),
              1u);
    EXPECT_EQ(logs_->count_containing("stale session dropped"), 0u);
    EXPECT_TRUE(has_session(engine));

    first = std::unexpected(Error("let go"));
    auto third = rt_.run(open_tunnel_stream(engine, mapped), 30s);
    ASSERT_TRUE(third) << third.error().chain();
    EXPECT_EQ(logs_->count_containing("tunnel open failed"), 1u);
  }
}

// A listener whose accept queue is full: the kernel drops further connection attempts, so a
// dial to it hangs as one to a host that does not answer.
class SilentPort {
 public:
  SilentPort() : listener_(io_) {
    const asio::ip::tcp::endpoint local(asio::ip::make_address("127.0.0.1"), 0);
    listener_.open(local.protocol());
    listener_.bind(local);
    listener_.listen(0);
    for (int i = 0; i < 3; ++i) {
      auto& s = fillers_.emplace_back(io_);
      s.open(local.protocol());
      s.native_non_blocking(true);
      // Left in progress: the third never completes.
      const auto to = listener_.local_endpoint();
      [[maybe_unused]] const int rv = ::connect(s.native_handle(), to.data(), static_cast<socklen_t>(to.size()));
    }
  }
  core::SocketAddr addr() const { return listener_.local_endpoint(); }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor listener_;
  std::vector<asio::ip::tcp::socket> fillers_;
};

// One connection to a target the node cannot reach waits its 8 s alone: the other openings run
// meanwhile, and the session that carried them is not taken for stale when that one times out.
TEST_F(ProbeTest, ATargetTheNodeCannotReachHoldsUpNoOtherOpen) {
  SilentPort silent;
  asio::ip::tcp::acceptor target(rt_.ctx(), {asio::ip::make_address("127.0.0.1"), 0});
  const core::SocketAddr reachable(asio::ip::make_address("127.0.0.1"), target.local_endpoint().port());
  struct Case {
    std::unique_ptr<NodeProcess> node;
    std::shared_ptr<Engine> engine;
    std::future<std::optional<Expected<core::TunnelStream>>> slow;
  };
  std::vector<Case> cases;
  for (const bool h2 : {false, true}) {
    auto& c = cases.emplace_back();
    c.node = std::make_unique<NodeProcess>(std::vector<std::string>{});
    c.engine = static_engine(c.node->port(), h2 ? TransportMode::H2Only : TransportMode::H3Only);
    auto warm = rt_.run(open_tunnel_stream(c.engine, reachable));
    ASSERT_TRUE(warm) << warm.error().chain();
    c.slow = asio::co_spawn(
        rt_.ctx(),
        [](std::shared_ptr<Engine> e,
           core::SocketAddr to) -> asio::awaitable<std::optional<Expected<core::TunnelStream>>> {
          co_return co_await open_tunnel_stream(std::move(e), to);
        }(c.engine, silent.addr()),
        asio::use_future);
  }
  for (auto& c : cases) {
    auto quick = rt_.run(open_tunnel_stream(c.engine, reachable));
    ASSERT_TRUE(quick) << quick.error().chain();
    EXPECT_EQ(c.slow.wait_for(0s), std::future_status::timeout) << "the slow open ended before the quick one";
  }
  for (auto& c : cases) {
    ASSERT_EQ(c.slow.wait_for(30s), std::future_status::ready);
    auto slow = *c.slow.get();
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().chain(), fmt::format("the node did not reach {} within 8s", silent.addr()));
    EXPECT_TRUE(has_session(c.engine));
  }
  EXPECT_EQ(logs_->count_containing("the node is still dialling"), 2u);
  EXPECT_EQ(logs_->count_containing("stale session dropped"), 0u);
}

TEST_F(ProbeTest, NoSessionObtainableFailsWithTheEngineError) {
  masque::testing::ClosedPorts closed;
  auto engine = static_engine(closed.take(), TransportMode::H2Only);

  auto result = rt_.run(health_probe(engine));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().chain(), "no reachable node in the fleet (tried all)");
  EXPECT_EQ(logs_->count_containing("tunnel open failed"), 0u);
  EXPECT_TRUE(logs_->contains(info, "session dropped: health probe failed"));
}

}  // namespace
}  // namespace masque::engine
