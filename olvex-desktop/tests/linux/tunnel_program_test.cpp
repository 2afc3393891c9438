// The built program with a real control plane and tunnel node on loopback, curl playing the
// messenger. The node dials the health probe's data-centre address at the control plane's port,
// so the self-check and the reconnect probe really pass through the tunnel.
#ifdef OLVEX_MASQUE_NODE_BIN

#include <signal.h>

#include <sstream>

#include <gtest/gtest.h>

#include "desktop_test_util.hpp"
#include "masque/engine/probe.hpp"
#include "masque/engine/proxy.hpp"
#include "masque/testing/io.hpp"
#include "masque/testing/socks_udp.hpp"
#include "masque/testing/udp_echo.hpp"
#include "peers.hpp"

namespace olvex {
namespace {

namespace fs = std::filesystem;
using masque::engine::testing::ControlPlane;
using masque::engine::testing::NodeProcess;
using masque::testing::ChildProcess;
using testing::file_contains;
using namespace std::chrono_literals;

// Each test gets its own control plane, UDP echo server and node. The program fetches its
// bootstrap document from the control plane, learns the node from it and brings up the tunnel; the
// node's record file then shows what really passed through.
class TunnelProgramTest : public testing::ProgramFixture {
 protected:
  TunnelProgramTest()
      : node({"--user", "olvex-test", "--password", "node-secret", "--padding", "1300", "--map",
              fmt::format("{}=127.0.0.1:{}", masque::engine::PROBE_TARGET, control.port()), "--map",
              "192.0.2.1:53=" + udp_echo.addr(), "--record", record.string()}) {
    // The user and password must match those given to the node above, and the CA text lets the
    // program verify the node's certificate.
    auto doc = masque::engine::testing::bootstrap_doc({{"n1", node.addr(), masque::testing::test_pki().ca_text()}},
                                                      std::pair{"olvex-test", "node-secret"});
    // Routing loopback into the tunnel makes curl's request to the local control plane pass
    // through the node instead of going direct.
    doc["route"] = {{"nets", {"127.0.0.0/8"}}, {"domain_suffixes", nlohmann::json::array()}};
    control.set_bootstrap(doc);
  }

  // Replaces the fixture's unreachable bootstrap address and waits for the "tunnel up" log line.
  // EXPECT rather than ASSERT, because a function that returns a value cannot use ASSERT; the
  // process is returned even on failure.
  std::unique_ptr<ChildProcess> start_connected(std::vector<std::string> args) {
    auto p = start(std::move(args), {{"MASQUE_BOOTSTRAP_URL", control.url()}});
    EXPECT_TRUE(
        file_contains(log_file(), fmt::format(" INFO туннель поднят: node n1 ({}) | fleet 1 | h3/h2\n", node.addr())))
        << log();
    return p;
  }

  // The node saw a CONNECT for `authority`.
  bool node_connected_to(const std::string& authority) const {
    // The quotes make the match exact, so port 4108 is not found inside 41080. The wait allows for
    // the node writing its record later than the client sees its answer.
    return file_contains(record, fmt::format("\"{}\"", authority), 5s);
  }

  // SIGTERM ends the program the way the tray's Exit command does, so a zero exit code and that
  // log line are both expected.
  void stop(ChildProcess& p) {
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait_exit(), 0);
    EXPECT_NE(log().find(" INFO завершение: команда «Выход» из трея\n"), std::string::npos) << log();
  }

  // Members are built in this order, and the node's arguments use the record path, the control
  // port and the echo address, so node must stay after them.
  const fs::path record = dir / "node-record.jsonl";
  ControlPlane control;
  masque::testing::IoRuntime rt{1};
  masque::testing::UdpEcho udp_echo{rt.executor()};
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
  // ASSERT, because body[0] is read next.
  ASSERT_EQ(body.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(body[0]),
            nlohmann::json::parse(masque::testing::read_file(control.bootstrap_path())));
  EXPECT_TRUE(node_connected_to(page));

  // The first self-check runs 15 s after the start.
  EXPECT_TRUE(file_contains(log_file(), " INFO самопроверка: трафик идёт через туннель (попытка 1)\n", 40s)) << log();
  // Shows that the probe itself passed through the node, not just that the log says so.
  EXPECT_TRUE(node_connected_to(std::string(masque::engine::PROBE_TARGET)));
  stop(*p);
  // Checked after stop, so warnings during shutdown count as well.
  EXPECT_EQ(log().find("WARN"), std::string::npos) << log();
}

// The messenger's calls: UDP through the SOCKS5 port travels in HTTP/3 datagrams of the session
// the program brought up, datagrams of every size up to 1100 bytes intact, and a download after
// them takes the same session; nothing drops or resets it.
TEST_F(TunnelProgramTest, CarriesUdpOverHttp3_Port41080) {
  using masque::testing::operator+;
  auto p = start_connected({"--no-client"});
  masque::testing::SocksUdpClient client(masque::engine::LOCAL_PROXY_PORT);
  const auto to = masque::testing::bytes({0, 0, 0, 1, 192, 0, 2, 1, 0, 53});
  for (int i = 0; i < 60; ++i) {
    // Integer steps from 1 to 1100 bytes: i = 0 gives 1, i = 1 gives 19, i = 59 gives 1100.
    const auto size = static_cast<std::size_t>(1 + i * 1099 / 59);
    std::string payload(size, '\0');
    // The first byte equals i, so a late answer to another datagram cannot pass for this one.
    for (std::size_t k = 0; k < size; ++k) payload[k] = static_cast<char>((k * 7 + static_cast<std::size_t>(i)) % 251);
    const auto datagram = to + payload;
    client.send(datagram);
    const auto answer = client.recv();
    ASSERT_TRUE(answer) << "datagram " << i << " of " << size << " bytes\n" << log();
    EXPECT_TRUE(*answer == datagram) << "datagram " << i;
  }
  const auto page = fmt::format("127.0.0.1:{}", control.port());
  ChildProcess curl(OLVEX_CURL, {"-sS", "--max-time", "20", "--socks5", "127.0.0.1:41080",
                                 fmt::format("http://{}/api/bootstrap", page)});
  EXPECT_EQ(curl.wait_exit(30s), 0);
  EXPECT_TRUE(node_connected_to(page));

  std::vector<std::string> udp, tcp;
  std::istringstream lines(masque::testing::read_file(record));
  for (std::string line; std::getline(lines, line);) {
    // Exceptions are off: the node is still running, and a half-written last line is skipped
    // instead of ending the test.
    const auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || j.value("event", "") != "connect") continue;
    (line.find("connect-udp") != std::string::npos ? udp : tcp).push_back(j.value("transport", ""));
  }
  // Exactly one entry: all 60 datagrams shared one CONNECT-UDP request, carried over HTTP/3.
  EXPECT_EQ(udp, std::vector<std::string>{"h3"});
  // Without this the next check would also hold for an empty list.
  EXPECT_FALSE(tcp.empty());
  EXPECT_EQ(std::count(tcp.begin(), tcp.end(), "h3"), static_cast<long>(tcp.size()));
  stop(*p);
  const auto text = log();
  for (const auto* line : {"WARN", "session dropped", "side h2", "transport h2"}) {
    EXPECT_EQ(text.find(line), std::string::npos) << line << "\n" << text;
  }
}

TEST_F(TunnelProgramTest, RestartSignalReconnectsAndClientStartsOnce_Port41080) {
  auto p = start_connected({});
  // Waits for the first client start, so that the restart comes after it and a second start would
  // show in the marker.
  ASSERT_TRUE(file_contains(marker, "\n"));

  p->signal(SIGHUP);
  EXPECT_TRUE(file_contains(log_file(), " INFO переподключение (перезапуск): туннель работает\n", 30s)) << log();
  const auto text = log();
  const auto dropped = text.find(" INFO session dropped: перезапуск\n");
  EXPECT_NE(dropped, std::string::npos) << text;
  // The old session must be dropped before the reconnect is reported.
  EXPECT_LT(dropped, text.find("переподключение (перезапуск)"));
  EXPECT_TRUE(node_connected_to(std::string(masque::engine::PROBE_TARGET)));

  stop(*p);
  // Read after the program has exited: a single line means the reconnect did not start the client
  // again.
  EXPECT_EQ(masque::testing::read_file(marker), program.string() + " 0\n");
}

}  // namespace
}  // namespace olvex

#endif
