// ensure_session against the test control plane and masque-node: transport modes, fall back from
// HTTP/3 to HTTP/2, rotation past refusing nodes, refetch, giving up and the fleet credential.
#include "masque/engine/node_connect.hpp"

#include <gtest/gtest.h>

#include "masque/testing/io.hpp"
#include "masque/testing/ports.hpp"
#include "peers.hpp"

namespace masque::engine {
namespace {

using namespace std::chrono_literals;
using spdlog::level::info;
using spdlog::level::warn;
using testing::bootstrap_doc;
using testing::ControlPlane;
using testing::NodeProcess;

std::string test_ca() { return masque::testing::test_pki().ca_text(); }

class NodeConnectTest : public ::testing::Test {
 protected:
  std::string refused_addr() { return "127.0.0.1:" + std::to_string(closed_.take()); }
  masque::testing::ClosedPorts closed_;
  std::shared_ptr<Engine> engine_from(const ControlPlane& cp, TransportMode mode) {
    EngineConfig c;
    c.bootstrap = BootstrapSettings{cp.url(), "tok"};
    c.transport_mode = mode;
    auto e = rt_.run(create_engine(std::move(c)));
    if (!e) throw std::runtime_error(e.error().chain());
    return *e;
  }
  std::shared_ptr<Engine> static_engine(const std::string& addr, TransportMode mode,
                                        std::optional<core::ProxyCredential> cred = std::nullopt) {
    EngineConfig c;
    c.static_node = StaticNode{"node.test", test_ca(), std::move(cred), *core::parse_socket_addr(addr), false};
    c.transport_mode = mode;
    auto e = rt_.run(create_engine(std::move(c)));
    if (!e) throw std::runtime_error(e.error().chain());
    return *e;
  }
  Expected<std::shared_ptr<core::TunnelSession>> ensure(const std::shared_ptr<Engine>& e) {
    return rt_.run(ensure_session(e));
  }
  std::optional<std::string> h2_addr(const std::shared_ptr<Engine>& e) {
    return rt_.run([](std::shared_ptr<Engine> e) -> asio::awaitable<std::optional<std::string>> {
      auto a = co_await e->h2_node_addr().lock();
      co_return *a;
    }(e));
  }
  std::size_t current(const std::shared_ptr<Engine>& e) {
    return rt_.run([](std::shared_ptr<Engine> e) -> asio::awaitable<std::size_t> {
      auto f = co_await e->fleet().lock();
      co_return f->current;
    }(e));
  }
  std::shared_ptr<core::NodeClient> h2_client(const std::shared_ptr<Engine>& e) {
    return rt_.run([](std::shared_ptr<Engine> e) -> asio::awaitable<std::shared_ptr<core::NodeClient>> {
      auto c = co_await e->node_clients().lock();
      co_return *c ? (*c)->h2 : nullptr;
    }(e));
  }

  masque::testing::IoRuntime rt_;
  masque::testing::LogCapture logs_{"info"};
};

TEST_F(NodeConnectTest, Http2OnlyConnectsAndKeepsTheNodeClients) {
  NodeProcess node;
  auto engine = static_engine(node.addr(), TransportMode::H2Only);
  auto s = ensure(engine);
  ASSERT_TRUE(s) << s.error().chain();
  EXPECT_EQ((*s)->transport(), core::Transport::H2);
  EXPECT_EQ(h2_addr(engine), node.addr());
  EXPECT_TRUE(logs_->contains(info, "node static: transport h2 (TCP)"));
  EXPECT_EQ(logs_->count_containing("h3"), 0u) << "HTTP/3 is never tried";
  // HTTP/2 by configuration is not a fallback.
  EXPECT_EQ(rt_.run(status_line(engine)), "node static (" + node.addr() + ") | fleet 1 | h3/h2");

  // The same node: the next session comes from the same clients.
  const auto clients = h2_client(engine);
  auto again = ensure(engine);
  ASSERT_TRUE(again) << again.error().chain();
  EXPECT_EQ(h2_client(engine), clients);
  // Both sessions are still held here, so differing pointers prove two live sessions over one set
  // of clients.
  EXPECT_NE(*again, *s);
}

TEST_F(NodeConnectTest, RotatesPastRefusingNodes) {
  NodeProcess node;
  ControlPlane cp;
  const auto a = refused_addr(), b = refused_addr();
  cp.set_bootstrap(bootstrap_doc({{"a", a, test_ca()}, {"b", b, test_ca()}, {"c", node.addr(), test_ca()}}));
  auto engine = engine_from(cp, TransportMode::H2Only);
  auto s = ensure(engine);
  ASSERT_TRUE(s) << s.error().chain();
  EXPECT_TRUE(logs_->contains(warn, "node a failed (io error: Connection refused); rotating"));
  EXPECT_TRUE(logs_->contains(warn, "node b failed (io error: Connection refused); rotating"));
  EXPECT_TRUE(logs_->contains(info, "node c: transport h2 (TCP)"));
  // a is 0, b is 1, c is 2: each refusal moved the index by one and the success left it there.
  EXPECT_EQ(current(engine), 2u);
  EXPECT_EQ(h2_addr(engine), node.addr());
  EXPECT_EQ(cp.requests().size(), 1u) << "no refetch within the round";
  EXPECT_EQ(rt_.run(status_line(engine)), "node c (" + node.addr() + ") | fleet 3 | h3/h2");
}

TEST_F(NodeConnectTest, RefetchInstallsANewFleet) {
  NodeProcess node;
  ControlPlane cp;
  cp.set_bootstrap(bootstrap_doc({{"dead", refused_addr(), test_ca()}}));
  auto engine = engine_from(cp, TransportMode::H2Only);
  // Swapped after creation: the engine already holds the fleet with dead, and only a refetch can
  // bring in fresh.
  cp.set_bootstrap(bootstrap_doc({{"fresh", node.addr(), test_ca()}}));
  auto s = ensure(engine);
  ASSERT_TRUE(s) << s.error().chain();
  EXPECT_TRUE(logs_->contains(warn, "node dead failed (io error: Connection refused); rotating"));
  EXPECT_TRUE(logs_->contains(warn, "all nodes failed; refetching bootstrap"));
  EXPECT_TRUE(logs_->contains(info, "bootstrap refreshed: 1 node(s) [fresh]"));
  EXPECT_TRUE(logs_->contains(info, "node fresh: transport h2 (TCP)"));
  // One fetch at creation and one refetch after the whole fleet failed.
  EXPECT_EQ(cp.requests().size(), 2u);
}

// Each case starts with two refusing nodes, so the engine reaches its refetch and the case decides
// how that ends. The static engine at the end takes the path without a refetch.
TEST_F(NodeConnectTest, GivingUp) {
  struct Case {
    std::string name;
    std::string refetch_doc;  // served to the refetch; empty = same dead fleet
    // Extra arguments of the control plane process. "200,503" lets the fetch at creation succeed
    // and fails the refetch.
    std::vector<std::string> cp_flags;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"dead after refetch", "", {}, "no reachable node in the fleet (tried all, even after refetch)"},
      {"refetch fails",
       "",
       {"--status-sequence", "200,503"},
       "bootstrap fetch failed: @URL@ -> 503 Service Unavailable: forced status 503"},
      {"refetch has no nodes", R"({"nodes": []})", {}, "bootstrap returned no nodes"},
      {"refetch has a bad node",
       R"({"nodes": [{"name": "h", "addr": "host:1", "ca_pem": ""}]})",
       {},
       "bad node addr host:1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new control plane for each case, so the status sequence starts with this engine's first
    // fetch.
    ControlPlane cp(c.cp_flags);
    cp.set_bootstrap(bootstrap_doc({{"dead1", refused_addr(), test_ca()}, {"dead2", refused_addr(), test_ca()}}));
    auto engine = engine_from(cp, TransportMode::H2Only);
    if (!c.refetch_doc.empty()) cp.set_bootstrap(c.refetch_doc);
    auto s = ensure(engine);
    ASSERT_FALSE(s);
    auto expected = c.error;
    // 5 is the length of @URL@; texts without the mark stay as they are.
    if (auto at = expected.find("@URL@"); at != std::string::npos) expected.replace(at, 5, cp.url());
    EXPECT_EQ(s.error().chain(), expected);
    // The engine stays usable and starts over from the first node.
    EXPECT_EQ(current(engine), 0u);
  }
  // The log is not cleared between cases, so the count is a sum: one refetch in each.
  EXPECT_EQ(logs_->count_containing("all nodes failed; refetching bootstrap"), cases.size());

  logs_->clear();
  auto engine = static_engine(refused_addr(), TransportMode::H2Only);
  auto s = ensure(engine);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().chain(), "no reachable node in the fleet (tried all)");
  EXPECT_EQ(logs_->count_containing("; rotating"), 1u);
  EXPECT_EQ(logs_->count_containing("refetching"), 0u);
}

// A bad CA text ends the call at once instead of rotating, unlike a refused connection. Both
// entries point to the same working node, so moving on to ok would have given a session and failed
// the test.
TEST_F(NodeConnectTest, AnUnusableCaStaysOnTheNode) {
  NodeProcess node;
  ControlPlane cp;
  cp.set_bootstrap(bootstrap_doc({{"broken", node.addr(), "no certificate here"}, {"ok", node.addr(), test_ca()}}));
  auto engine = engine_from(cp, TransportMode::H2Only);
  for (int i = 0; i < 2; ++i) {
    auto s = ensure(engine);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().chain(), "no certificates found in CA pem");
    EXPECT_EQ(current(engine), 0u);
  }
  EXPECT_EQ(logs_->count_containing("rotating"), 0u);
}

// The node checks the credential when a stream is opened, not when the session is set up. A
// session is therefore expected even with a wrong or missing key, and the 407 comes from
// open_stream.
TEST_F(NodeConnectTest, TheFleetCredentialReachesTheNode) {
  NodeProcess node({"--user", "user", "--password", "pw"});
  // Nobody accepts here: the system completes the node's connection from the listen backlog, which
  // is enough for the stream to open.
  asio::ip::tcp::acceptor target(rt_.ctx(), {asio::ip::make_address("127.0.0.1"), 0});
  const core::TargetAddr dest(target.local_endpoint());
  struct Case {
    std::optional<std::pair<std::string, std::string>> key;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {std::pair<std::string, std::string>{"user", "pw"}, std::nullopt},
      {std::pair<std::string, std::string>{"user", "wrong"}, "proxy returned unexpected status: 407"},
      {std::nullopt, "proxy returned unexpected status: 407"},
  };
  for (const bool h2 : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(h2 ? "h2" : "h3");
      ControlPlane cp;
      cp.set_bootstrap(bootstrap_doc({{"n", node.addr(), test_ca()}}, c.key));
      auto engine = engine_from(cp, h2 ? TransportMode::H2Only : TransportMode::H3Only);
      auto s = ensure(engine);
      ASSERT_TRUE(s) << s.error().chain();
      EXPECT_EQ((*s)->transport(), h2 ? core::Transport::H2 : core::Transport::H3);
      // The error text of opening a stream, or nothing when it opened.
      auto opened = rt_.run([](std::shared_ptr<core::TunnelSession> s,
                               core::TargetAddr t) -> asio::awaitable<std::optional<std::string>> {
        auto stream = co_await s->open_stream(t);
        if (!stream) co_return stream.error().display();
        co_return std::nullopt;
      }(*s, dest));
      EXPECT_EQ(opened, c.error);
    }
  }
}

TEST_F(NodeConnectTest, AutomaticModeUsesHttp3First) {
  NodeProcess node;
  ControlPlane cp;
  cp.set_bootstrap(bootstrap_doc({{"n1", node.addr(), test_ca()}}));
  auto engine = engine_from(cp, TransportMode::Auto);
  auto s = ensure(engine);
  ASSERT_TRUE(s) << s.error().chain();
  EXPECT_EQ((*s)->transport(), core::Transport::H3);
  EXPECT_TRUE(logs_->contains(info, "node n1: transport h3 (QUIC)"));
  EXPECT_EQ(logs_->count_containing("h2"), 0u);
  // Only HTTP/2 records the node address.
  EXPECT_EQ(h2_addr(engine), std::nullopt);
  // The last field is not the transport in use: an HTTP/2-only engine shows h3/h2 as well. It
  // shrinks to h2 in the HTTP/3 timeout test below.
  EXPECT_EQ(rt_.run(status_line(engine)), "node n1 (" + node.addr() + ") | fleet 1 | h3/h2");
}

// An HTTP/3 listener with a certificate from another CA on the HTTP/2 node's port: HTTP/3
// fails at once, HTTP/2 works.
TEST_F(NodeConnectTest, Http3ErrorFallsBackToHttp2) {
  const auto& pki = masque::testing::test_pki();
  // A free TCP port may have its UDP namesake taken by another process: try another pair then.
  std::unique_ptr<NodeProcess> h2_node, h3_node;
  for (int attempt = 0; attempt < 10 && !h3_node; ++attempt) {
    // The new node starts before the assignment destroys the old one, so the port that just failed
    // is still taken and a retry gets a different one.
    h2_node = std::make_unique<NodeProcess>(std::vector<std::string>{}, testing::NodeListen::H2Only);
    try {
      h3_node = std::make_unique<NodeProcess>(
          std::vector<std::string>{"--h3-listen", h2_node->addr(), "--cert", pki.other_pem.string(), "--key",
                                   pki.other_key.string()},
          testing::NodeListen::H3Only);
    } catch (const std::runtime_error& e) {
      // A taken UDP port leaves h3_node null and the loop goes on; a start that failed for another
      // reason ends the test.
      if (std::string_view(e.what()).find("Address already in use") == std::string_view::npos) throw;
    }
  }
  ASSERT_TRUE(h3_node) << "no port free for both TCP and UDP";
  const NodeProcess& h2 = *h2_node;
  ControlPlane cp;
  cp.set_bootstrap(bootstrap_doc({{"n1", h2.addr(), test_ca()}}));
  auto engine = engine_from(cp, TransportMode::Auto);
  auto s = ensure(engine);
  ASSERT_TRUE(s) << s.error().chain();
  EXPECT_EQ((*s)->transport(), core::Transport::H2);
  EXPECT_EQ(logs_->count_containing("h3 unavailable on n1 ("), 1u);
  EXPECT_EQ(logs_->count_containing("), falling back to h2"), 1u);
  EXPECT_TRUE(logs_->contains(info, "node n1: transport h2 (TCP)"));
  EXPECT_EQ(h2_addr(engine), h2.addr());

  // In HTTP/3-only mode the same failure rotates instead.
  logs_->clear();
  auto h3_only = static_engine(h2.addr(), TransportMode::H3Only);
  auto failed = ensure(h3_only);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().chain(), "no reachable node in the fleet (tried all)");
  EXPECT_EQ(logs_->count_containing("node static failed (h3 connect failed: "), 1u);
  // The TCP listener at this address does serve HTTP/2, so the missing line shows that this mode
  // leaves it unused.
  EXPECT_EQ(logs_->count_containing("transport h2"), 0u);
}

// Takes the 4-second HTTP/3 limit once: the node ignores every QUIC packet.
TEST_F(NodeConnectTest, Http3TimeoutFallsBackToHttp2AndRemembersIt) {
  NodeProcess node({"--h3-blackhole"});
  ControlPlane cp;
  cp.set_bootstrap(bootstrap_doc({{"n1", node.addr(), test_ca()}}));
  auto engine = engine_from(cp, TransportMode::Auto);

  const auto start = std::chrono::steady_clock::now();
  auto s = ensure(engine);
  ASSERT_TRUE(s) << s.error().chain();
  // Slightly under the 4-second limit, which leaves 100 ms for timer inaccuracy.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 3900ms);
  EXPECT_EQ((*s)->transport(), core::Transport::H2);
  EXPECT_TRUE(logs_->contains(warn, "h3 connect timed out on n1, falling back to h2"));
  EXPECT_TRUE(logs_->contains(info, "node n1: transport h2 (TCP)"));
  // The last field was h3/h2 in the other tests; plain h2 shows that the timeout was remembered.
  EXPECT_EQ(rt_.run(status_line(engine)), "node n1 (" + node.addr() + ") | fleet 1 | h2");

  // The next call goes straight to HTTP/2.
  logs_->clear();
  const auto again_start = std::chrono::steady_clock::now();
  auto again = ensure(engine);
  ASSERT_TRUE(again) << again.error().chain();
  // Below the 4-second limit, so a second full wait for HTTP/3 could not pass here.
  EXPECT_LT(std::chrono::steady_clock::now() - again_start, 3s);
  EXPECT_EQ(logs_->count_containing("h3"), 0u);
  EXPECT_TRUE(logs_->contains(info, "node n1: transport h2 (TCP)"));
}

}  // namespace
}  // namespace masque::engine
