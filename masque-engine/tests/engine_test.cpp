// The engine against the test control plane: creation failures, the fleet, routes and notice from
// the document, a static node, and refreshes that change or keep the fleet.
#include "masque/engine/engine.hpp"

#include <gtest/gtest.h>

#include "masque/core/digest.hpp"
#include "masque/testing/io.hpp"
#include "masque/testing/ports.hpp"
#include "peers.hpp"

namespace masque::engine {
namespace {

using spdlog::level::info;
using spdlog::level::warn;
using testing::bootstrap_doc;
using testing::ControlPlane;

const core::TargetAddr TELEGRAM_DC(core::SocketAddr(asio::ip::make_address("149.154.167.41"), 443));
const core::TargetAddr ELSEWHERE(core::SocketAddr(asio::ip::make_address("198.51.100.7"), 443));
const core::TargetAddr TEN_NET(core::SocketAddr(asio::ip::make_address("10.1.2.3"), 443));

class EngineTest : public ::testing::Test {
 protected:
  EngineConfig config_for(const ControlPlane& cp) {
    EngineConfig c;
    c.bootstrap = BootstrapSettings{" " + cp.url() + " ,", "tok"};
    c.client_id = "device-1";
    return c;
  }
  Expected<std::shared_ptr<Engine>> create(EngineConfig c) { return rt_.run(create_engine(std::move(c))); }
  std::string status(const std::shared_ptr<Engine>& e) { return rt_.run(status_line(e)); }
  Expected<void> refresh(const std::shared_ptr<Engine>& e) { return rt_.run(refresh_bootstrap(e)); }
  Fleet fleet_of(const std::shared_ptr<Engine>& e) {
    return rt_.run([](std::shared_ptr<Engine> e) -> asio::awaitable<Fleet> {
      auto f = co_await e->fleet().lock();
      co_return *f;
    }(e));
  }

  masque::testing::IoRuntime rt_;
  masque::testing::LogCapture logs_{"info"};
};

TEST_F(EngineTest, CreationFailures) {
  ControlPlane cp;
  struct Case {
    std::string doc;  // empty: no bootstrap settings at all
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "engine needs bootstrap or static_node"},
      {R"({"nodes": []})", "bootstrap returned no nodes"},
      {bootstrap_doc({{"a", "127.0.0.1:1", "ca"}, {"b", "node.example:443", "ca"}}).dump(),
       "bad node addr node.example:443"},
      {bootstrap_doc({{"a", "127.0.0.1", "ca"}}).dump(), "bad node addr 127.0.0.1"},
      {R"({"nodes": 1})",
       "bootstrap fetch failed: parse bootstrap response: \"nodes\": expected an array, found number"},
  };
  for (const auto& c : cases) {
    EngineConfig config;
    if (!c.doc.empty()) {
      cp.set_bootstrap(c.doc);
      config = config_for(cp);
    }
    auto e = create(config);
    ASSERT_FALSE(e) << c.doc;
    EXPECT_EQ(e.error().chain(), c.error);
  }
  EngineConfig unreachable;
  masque::testing::ClosedPorts closed;
  const std::string url = "http://127.0.0.1:" + std::to_string(closed.take());
  unreachable.bootstrap = BootstrapSettings{url, "tok"};
  auto e = create(unreachable);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().chain(), "bootstrap fetch failed: " + url + ": Connection refused (os error 111)");
  EXPECT_EQ(e.error().message(), "bootstrap fetch failed");
}

TEST_F(EngineTest, FromTheBootstrapDocument) {
  ControlPlane cp({"--token", "tok"});
  auto doc = bootstrap_doc({{"alpha", "127.0.0.1:4433", "CA-1"}, {"beta", "[::1]:4434", "CA-2"}},
                           std::pair<std::string, std::string>{"user", "SECRET-XYZ"});
  doc["route"] = {{"nets", {"10.0.0.0/8"}}, {"domain_suffixes", {"example.org"}}};
  doc["app"] = {{"min_engine_version", "0.3"}};
  cp.set_bootstrap(doc);

  auto e = create(config_for(cp));
  ASSERT_TRUE(e) << e.error().chain();
  auto& engine = *e;
  EXPECT_TRUE(logs_->contains(info, "fleet: 2 node(s) [alpha, beta]"));
  EXPECT_TRUE(logs_->contains(info, "route from bootstrap: 1 CIDR rules, 1 domain suffixes"));
  EXPECT_EQ(logs_->count_containing("update required"), 0u) << "the first notice is silent";
  EXPECT_EQ(logs_->count_containing("SECRET-XYZ"), 0u);

  auto fleet = fleet_of(engine);
  ASSERT_EQ(fleet.nodes.size(), 2u);
  EXPECT_EQ(fleet.current, 0u);
  EXPECT_EQ(fleet.nodes[0].server_name, "127.0.0.1");
  EXPECT_EQ(fleet.nodes[1].server_name, "::1");
  EXPECT_EQ(core::to_string(fleet.nodes[1].addr), "[::1]:4434");
  EXPECT_EQ(*fleet.nodes[1].ca_pem, "CA-2");
  ASSERT_TRUE(fleet.credential);
  EXPECT_EQ(fleet.credential->user, "user");
  EXPECT_EQ(fleet.credential->password, "SECRET-XYZ");
  EXPECT_FALSE(engine->skip_verify());

  // The document's routes replace the built-in table.
  EXPECT_TRUE(should_tunnel(*engine, TEN_NET, std::nullopt));
  EXPECT_FALSE(should_tunnel(*engine, TELEGRAM_DC, std::nullopt));
  EXPECT_TRUE(should_tunnel(*engine, ELSEWHERE, "www.Example.org"));
  EXPECT_FALSE(should_tunnel(*engine, ELSEWHERE, "example.net"));

  EXPECT_EQ(update_notice(*engine), "UPDATE REQUIRED (>0.3)");
  EXPECT_EQ(status(engine), "node alpha (127.0.0.1:4433) | fleet 2 | h3/h2 | UPDATE REQUIRED (>0.3)");

  // The identity headers reached the control plane.
  auto seen = cp.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["headers"][1], nlohmann::json::array({"authorization", core::secret_digest("Bearer tok")}));
  EXPECT_EQ(seen[0]["headers"][2], nlohmann::json::array({"x-client-id", "device-1"}));
}

TEST_F(EngineTest, RoutesFromTheDocumentOnlyWhenAskedFor) {
  ControlPlane cp;
  auto doc = bootstrap_doc({{"alpha", "127.0.0.1:4433", "CA"}});
  doc["route"] = {{"nets", {"10.0.0.0/8"}}, {"domain_suffixes", nlohmann::json::array()}};
  cp.set_bootstrap(doc);
  auto config = config_for(cp);
  config.use_bootstrap_routes = false;
  auto e = create(config);
  ASSERT_TRUE(e) << e.error().chain();
  EXPECT_FALSE(should_tunnel(**e, TEN_NET, std::nullopt));
  EXPECT_TRUE(should_tunnel(**e, TELEGRAM_DC, std::nullopt));
  EXPECT_FALSE(update_notice(**e));
  EXPECT_EQ(status(*e), "node alpha (127.0.0.1:4433) | fleet 1 | h3/h2");
}

TEST_F(EngineTest, StaticNode) {
  EngineConfig c;
  c.static_node =
      StaticNode{"node.test", "CA", core::ProxyCredential{"u", "p"}, *core::parse_socket_addr("127.0.0.1:9443"), true};
  c.tunnel_all = true;
  auto e = create(c);
  ASSERT_TRUE(e) << e.error().chain();
  EXPECT_TRUE(logs_->contains(info, "fleet: 1 node(s) [static]"));
  auto fleet = fleet_of(*e);
  EXPECT_EQ(fleet.nodes[0].name, "static");
  EXPECT_EQ(fleet.nodes[0].server_name, "node.test");
  EXPECT_EQ(fleet.credential->user, "u");
  EXPECT_TRUE((*e)->skip_verify());
  // tunnel_all sends everything through the tunnel.
  EXPECT_TRUE(should_tunnel(**e, ELSEWHERE, std::nullopt));
  EXPECT_EQ(status(*e), "node static (127.0.0.1:9443) | fleet 1 | h3/h2");

  auto r = refresh(*e);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), "no bootstrap configured");
}

TEST_F(EngineTest, RefreshChangesNoticeRoutesAndFleet) {
  ControlPlane cp;
  auto doc = bootstrap_doc({{"alpha", "127.0.0.1:4433", "CA"}});
  doc["route"] = {{"nets", {"10.0.0.0/8"}}, {"domain_suffixes", nlohmann::json::array()}};
  cp.set_bootstrap(doc);
  auto e = create(config_for(cp));
  ASSERT_TRUE(e) << e.error().chain();
  auto engine = *e;
  EXPECT_FALSE(update_notice(*engine));

  struct Step {
    std::optional<std::string> min_version;
    std::optional<std::string> notice;
    int update_lines;  // "update required" lines logged by this refresh
  };
  const std::vector<Step> steps = {
      {"0.3", "UPDATE REQUIRED (>0.3)", 1},  // appears
      {"0.3", "UPDATE REQUIRED (>0.3)", 0},  // same text: logged once only
      {"0.4", "UPDATE REQUIRED (>0.4)", 1},  // changes
      {"0.1", std::nullopt, 0},              // an older requirement clears it
      {"0.5", "UPDATE REQUIRED (>0.5)", 1},
      {std::nullopt, std::nullopt, 0},  // no "app" clears it too
  };
  for (const auto& s : steps) {
    logs_->clear();
    auto d = doc;
    if (s.min_version) d["app"] = {{"min_engine_version", *s.min_version}};
    cp.set_bootstrap(d);
    auto r = refresh(engine);
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(update_notice(*engine), s.notice) << s.min_version.value_or("(none)");
    EXPECT_EQ(logs_->count_containing("update required: "), static_cast<std::size_t>(s.update_lines));
    if (s.notice && s.update_lines) {
      EXPECT_TRUE(logs_->contains(warn, "update required: " + *s.notice));
    }
    // The same route document each time: read again, but the rules did not change.
    EXPECT_TRUE(logs_->contains(info, "route from bootstrap: 1 CIDR rules, 0 domain suffixes"));
    EXPECT_EQ(logs_->count_containing("bootstrap refreshed the routing rules"), 0u);
    EXPECT_TRUE(logs_->contains(info, "bootstrap refreshed: 1 node(s) [alpha]"));
  }

  // A new route document and a new fleet.
  logs_->clear();
  auto next = bootstrap_doc({{"beta", "127.0.0.2:1", "CA"}, {"gamma", "127.0.0.3:1", "CA"}},
                            std::pair<std::string, std::string>{"u2", "p2"});
  next["route"] = {{"nets", {"198.51.100.0/24"}}, {"domain_suffixes", nlohmann::json::array()}};
  cp.set_bootstrap(next);
  ASSERT_TRUE(refresh(engine));
  EXPECT_TRUE(logs_->contains(info, "bootstrap refreshed the routing rules"));
  EXPECT_TRUE(logs_->contains(info, "bootstrap refreshed: 2 node(s) [beta, gamma]"));
  EXPECT_TRUE(should_tunnel(*engine, ELSEWHERE, std::nullopt));
  EXPECT_FALSE(should_tunnel(*engine, TEN_NET, std::nullopt));
  auto fleet = fleet_of(engine);
  EXPECT_EQ(fleet.nodes.size(), 2u);
  EXPECT_EQ(fleet.credential->user, "u2");

  // Without a route document the fallback table comes back.
  logs_->clear();
  cp.set_bootstrap(bootstrap_doc({{"beta", "127.0.0.2:1", "CA"}}));
  ASSERT_TRUE(refresh(engine));
  EXPECT_TRUE(logs_->contains(info, "bootstrap refreshed the routing rules"));
  EXPECT_TRUE(should_tunnel(*engine, TELEGRAM_DC, std::nullopt));
  EXPECT_FALSE(fleet_of(engine).credential);
}

TEST_F(EngineTest, RejectedRefreshesLeaveTheFleet) {
  ControlPlane cp;
  cp.set_bootstrap(bootstrap_doc({{"alpha", "127.0.0.1:4433", "CA"}}));
  auto e = create(config_for(cp));
  ASSERT_TRUE(e) << e.error().chain();
  auto engine = *e;

  cp.set_bootstrap(std::string(R"({"nodes": []})"));
  auto empty = refresh(engine);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().chain(), "bootstrap returned no nodes");

  // A bad address: the notice is already installed, the fleet stays.
  auto bad = bootstrap_doc({{"host", "node.example:443", "CA"}});
  bad["app"] = {{"min_engine_version", "9"}};
  cp.set_bootstrap(bad);
  auto r = refresh(engine);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), "bad node addr node.example:443");
  EXPECT_EQ(update_notice(*engine), "UPDATE REQUIRED (>9)");
  EXPECT_EQ(fleet_of(engine).nodes.at(0).name, "alpha");

  cp.set_bootstrap(std::string("{"));
  auto unparsable = refresh(engine);
  ASSERT_FALSE(unparsable);
  EXPECT_TRUE(unparsable.error().chain().starts_with("bootstrap fetch failed: parse bootstrap response: "));
  EXPECT_EQ(status(engine), "node alpha (127.0.0.1:4433) | fleet 1 | h3/h2 | UPDATE REQUIRED (>9)");
}

TEST_F(EngineTest, DropSessionEmptiesTheSlotAndLetsGoOfTheFlows) {
  EngineConfig c;
  c.static_node = StaticNode{"node.test", "CA", std::nullopt, *core::parse_socket_addr("127.0.0.1:9443"), false};
  auto e = create(c);
  ASSERT_TRUE(e);
  auto engine = *e;
  const auto generation = engine->udp_flows().generation();
  const bool emptied = rt_.run([](std::shared_ptr<Engine> e) -> asio::awaitable<bool> {
    co_await drop_session(e, "network changed");
    auto slot = co_await e->session().lock();
    co_return *slot == nullptr;
  }(engine));
  EXPECT_TRUE(emptied);
  // Every association lets go of its flows on the dropped session.
  EXPECT_GT(engine->udp_flows().generation(), generation);
  EXPECT_TRUE(logs_->contains(info, "session dropped: network changed"));
}

}  // namespace
}  // namespace masque::engine
