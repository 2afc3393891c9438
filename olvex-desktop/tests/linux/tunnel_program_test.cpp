// The built program with a real control plane and tunnel node on loopback, curl playing the
// messenger. The node dials the health probe's data-centre address at the control plane's port,
// so the self-check and the reconnect probe really pass through the tunnel.
#ifdef OLVEX_MASQUE_NODE_BIN

#include <signal.h>

#include <gtest/gtest.h>

#include "desktop_test_util.hpp"
#include "masque/engine/probe.hpp"
#include "peers.hpp"

namespace olvex {
namespace {

namespace fs = std::filesystem;
using masque::engine::testing::ControlPlane;
using masque::engine::testing::NodeProcess;
using masque::testing::ChildProcess;
using testing::file_contains;
using namespace std::chrono_literals;

class TunnelProgramTest : public testing::ProgramFixture {
 protected:
  TunnelProgramTest()
      : node({"--user", "olvex-test", "--password", "node-secret", "--padding", "1300", "--map",
              fmt::format("{}=127.0.0.1:{}", masque::engine::PROBE_TARGET, control.port()), "--record",
              record.string()}) {
    auto doc = masque::engine::testing::bootstrap_doc({{"n1", node.addr(), masque::testing::test_pki().ca_text()}},
                                                      std::pair{"olvex-test", "node-secret"});
    doc["route"] = {{"nets", {"127.0.0.0/8"}}, {"domain_suffixes", nlohmann::json::array()}};
    control.set_bootstrap(doc);
  }

  std::unique_ptr<ChildProcess> start_connected(std::vector<std::string> args) {
    auto p = start(std::move(args), {{"MASQUE_BOOTSTRAP_URL", control.url()}});
    EXPECT_TRUE(
        file_contains(log_file(), fmt::format(" INFO туннель поднят: node n1 ({}) | fleet 1 | h3/h2\n", node.addr())))
        << log();
    return p;
  }

  // The node saw a CONNECT for `authority`.
  bool node_connected_to(const std::string& authority) const {
    return file_contains(record, fmt::format("\"{}\"", authority), 5s);
  }

  void stop(ChildProcess& p) {
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait_exit(), 0);
    EXPECT_NE(log().find(" INFO завершение: команда «Выход» из трея\n"), std::string::npos) << log();
  }

  const fs::path record = dir / "node-record.jsonl";
  ControlPlane control;
  NodeProcess node;
};

TEST_F(TunnelProgramTest, CarriesTrafficAndPassesSelfCheck_Port41080) {
  auto p = start_connected({"--no-client"});
  EXPECT_TRUE(file_contains(stderr_file, "Olvex — подключён (n1)\n")) << errors();

  // 127.0.0.0/8 is routed into the tunnel by the bootstrap document.
  const auto page = fmt::format("127.0.0.1:{}", control.port());
  ChildProcess curl(OLVEX_CURL, {"-sS", "--max-time", "20", "--socks5", "127.0.0.1:41080",
                                 fmt::format("http://{}/api/bootstrap", page)});
  EXPECT_EQ(curl.wait_exit(30s), 0);
  const auto body = curl.lines();
  ASSERT_EQ(body.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(body[0]),
            nlohmann::json::parse(masque::testing::read_file(control.bootstrap_path())));
  EXPECT_TRUE(node_connected_to(page));

  // The first self-check runs 15 s after the start.
  EXPECT_TRUE(file_contains(log_file(), " INFO самопроверка: трафик идёт через туннель (попытка 1)\n", 40s)) << log();
  EXPECT_TRUE(node_connected_to(std::string(masque::engine::PROBE_TARGET)));
  stop(*p);
  EXPECT_EQ(log().find("WARN"), std::string::npos) << log();
}

TEST_F(TunnelProgramTest, RestartSignalReconnectsAndClientStartsOnce_Port41080) {
  auto p = start_connected({});
  ASSERT_TRUE(file_contains(marker, "\n"));

  p->signal(SIGHUP);
  EXPECT_TRUE(file_contains(log_file(), " INFO переподключение (перезапуск): туннель работает\n", 30s)) << log();
  const auto text = log();
  const auto dropped = text.find(" INFO session dropped: перезапуск\n");
  EXPECT_NE(dropped, std::string::npos) << text;
  EXPECT_LT(dropped, text.find("переподключение (перезапуск)"));
  EXPECT_TRUE(node_connected_to(std::string(masque::engine::PROBE_TARGET)));

  stop(*p);
  EXPECT_EQ(masque::testing::read_file(marker), program.string() + " 0\n");
}

}  // namespace
}  // namespace olvex

#endif
