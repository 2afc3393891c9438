#include <csignal>
#include <memory>

#include <gtest/gtest.h>

#include "masque/testing/process.hpp"
#include "options.hpp"

namespace masque::proxy {
namespace {

using namespace std::chrono_literals;

TEST(ProxyOptions, Parse) {
  const struct {
    std::vector<std::string_view> args;
    std::string result;  // listen address, or the error text
    bool ok;
  } cases[] = {
      {{}, "127.0.0.1:41080", true},
      {{"--listen", "127.0.0.1:0"}, "127.0.0.1:0", true},
      {{"--listen=[::1]:1080"}, "[::1]:1080", true},
      {{"--listen", "127.0.0.1:1", "--listen", "127.0.0.2:2"}, "127.0.0.2:2", true},
      {{"--bogus"}, "unknown option: --bogus", false},
      {{"-listen", "127.0.0.1:1"}, "unknown option: -listen", false},
      {{"--listen"}, "--listen needs a value (ADDR:PORT)", false},
      {{"--listen", "localhost:1080"}, "--listen: not an IP address with port: localhost:1080", false},
      {{"--help=yes"}, "--help takes no value", false},
  };
  for (const auto& c : cases) {
    auto r = parse_options(c.args);
    ASSERT_EQ(r.has_value(), c.ok) << c.result;
    EXPECT_EQ(c.ok ? core::to_string(r->listen) : r.error(), c.result);
  }
}

TEST(MasqueProxy, ServesUntilSignalled) {
  for (int sig : {SIGTERM, SIGINT}) {
    testing::TempDir dir;
    testing::ChildProcess proxy(MASQUE_PROXY_BIN, {"--listen", "127.0.0.1:0", "--static-node", "127.0.0.1:1", "--skip-verify"},
                                {}, dir / "stderr");
    const auto port = proxy.wait_listening("socks5");
    ASSERT_TRUE(port);
    testing::ChildProcess curl(OLVEX_CURL, {"-sS", "--max-time", "20", "--socks5-hostname",
                                            fmt::format("127.0.0.1:{}", *port), "http://example.test/"});
    EXPECT_EQ(curl.wait_exit(30s), 52);  // success reply, then an empty reply
    proxy.signal(sig);
    EXPECT_EQ(proxy.wait_exit(10s), 0) << testing::read_file(dir / "stderr");
  }
}

TEST(ProxyOptions, EngineSettings) {
  testing::TempDir dir;
  testing::write_file(dir / "ca.pem", "CA TEXT");
  const auto ca = (dir / "ca.pem").string();
  const auto missing = (dir / "missing.pem").string();
  auto opts = parse_options({"--bootstrap-url", "http://127.0.0.1:1, http://127.0.0.1:2", "--token", "t",
                             "--client-id", "cid", "--padding", "0", "--tunnel-all", "--use-h2",
                             "--alternate-profile", "--no-bootstrap-routes"});
  ASSERT_TRUE(opts) << opts.error();
  auto c = engine_config(*opts);
  ASSERT_TRUE(c) << c.error();
  ASSERT_TRUE(c->bootstrap);
  EXPECT_EQ(c->bootstrap->urls, "http://127.0.0.1:1, http://127.0.0.1:2");
  EXPECT_EQ(c->bootstrap->token, "t");
  EXPECT_EQ(c->client_id, "cid");
  EXPECT_EQ(c->padding_frame_len, 0u);
  EXPECT_TRUE(c->tunnel_all);
  EXPECT_EQ(c->use_h2, true);
  EXPECT_TRUE(c->alternate_profile);
  EXPECT_FALSE(c->use_bootstrap_routes);
  EXPECT_FALSE(c->static_node);

  // Defaults are the desktop's values.
  auto plain = engine_config(*parse_options({}));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->padding_frame_len, 1300u);
  EXPECT_EQ(plain->use_h2, std::nullopt);
  EXPECT_TRUE(plain->use_bootstrap_routes);

  auto st = engine_config(*parse_options({"--static-node", "[::1]:4433", "--ca", ca, "--user", "u", "--password", "p",
                                          "--use-h3-only"}));
  ASSERT_TRUE(st) << st.error();
  ASSERT_TRUE(st->static_node);
  EXPECT_EQ(st->static_node->server_name, "::1");
  EXPECT_EQ(st->static_node->ca_pem, "CA TEXT");
  EXPECT_EQ(st->static_node->credential->user, "u");
  EXPECT_FALSE(st->static_node->skip_verify);
  EXPECT_EQ(st->use_h2, false);

  const struct {
    std::vector<std::string_view> args;
    std::string error;
  } bad[] = {
      {{"--use-h2", "--use-h3-only"}, "--use-h2 and --use-h3-only exclude each other"},
      {{"--padding", "12x"}, "--padding: not a number: 12x"},
      {{"--log-level", "loud"}, "--log-level: not a log filter: loud"},
      {{"--static-node", "node.example:443"}, "--static-node: not an IP address with port: node.example:443"},
  };
  for (const auto& b : bad) {
    auto r = parse_options(b.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), b.error);
  }
  const struct {
    std::vector<std::string_view> args;
    std::string error;
  } incomplete[] = {
      {{"--static-node", "127.0.0.1:1"}, "--static-node needs --ca FILE or --skip-verify"},
      {{"--static-node", "127.0.0.1:1", "--skip-verify", "--user", "u"}, "--user and --password go together"},
      {{"--ca", ca}, "--server-name, --ca, --user, --password and --skip-verify need --static-node"},
      {{"--static-node", "127.0.0.1:1", "--ca", missing}, "--ca: cannot read " + missing},
  };
  for (const auto& b : incomplete) {
    auto r = parse_options(b.args);
    ASSERT_TRUE(r) << r.error();
    auto cfg = engine_config(*r);
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error(), b.error);
  }
}

// Starts the test control plane; returns its base URL.
std::string start_control_plane(std::unique_ptr<testing::ChildProcess>& cp, const testing::TempDir& dir,
                                const std::string& doc) {
  testing::write_file(dir / "bootstrap.json", doc);
  cp = std::make_unique<testing::ChildProcess>(
      OLVEX_CONTROL_PLANE_BIN,
      std::vector<std::string>{"--listen", "127.0.0.1:0", "--bootstrap", (dir / "bootstrap.json").string(),
                               "--headers-out", (dir / "headers.jsonl").string(), "--token", "tok"});
  const auto port = cp->wait_listening("http");
  if (!port) throw std::runtime_error("control-plane did not start");
  return fmt::format("http://127.0.0.1:{}", *port);
}

TEST(MasqueProxy, CreatesTheEngineFromTheControlPlane) {
  testing::TempDir dir;
  std::unique_ptr<testing::ChildProcess> cp;
  const auto url = start_control_plane(
      cp, dir, R"({"nodes": [{"name": "n1", "addr": "127.0.0.1:1", "ca_pem": "x"}], "key": {"name": "u", "secret": "SECRET-1"}})");
  testing::ChildProcess proxy(MASQUE_PROXY_BIN,
                              {"--listen", "127.0.0.1:0", "--bootstrap-url", url, "--token", "tok", "--client-id",
                               "cid-1234", "--log-level", "debug"},
                              {}, dir / "stderr");
  ASSERT_TRUE(proxy.wait_listening("socks5"));
  proxy.signal(SIGTERM);
  EXPECT_EQ(proxy.wait_exit(10s), 0);
  const auto err = testing::read_file(dir / "stderr");
  EXPECT_NE(err.find("Z  INFO fleet: 1 node(s) [n1]\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("SECRET-1"), std::string::npos) << err;
  const auto headers = testing::read_file(dir / "headers.jsonl");
  EXPECT_NE(headers.find(R"(["authorization","Bearer tok"],["x-client-id","cid-1234"])"), std::string::npos) << headers;
}

TEST(MasqueProxy, FailedEngineStartEndsWithCode1) {
  testing::TempDir dir;
  std::unique_ptr<testing::ChildProcess> cp;
  const auto url = start_control_plane(cp, dir, R"({"nodes": []})");
  testing::ChildProcess proxy(MASQUE_PROXY_BIN, {"--listen", "127.0.0.1:0", "--bootstrap-url", url, "--token", "tok"},
                              {}, dir / "stderr");
  EXPECT_EQ(proxy.wait_exit(20s), 1);
  const auto err = testing::read_file(dir / "stderr");
  EXPECT_NE(err.find("ERROR engine start failed: bootstrap returned no nodes\n"), std::string::npos) << err;
  EXPECT_TRUE(proxy.lines().empty()) << "nothing listens";
}

TEST(MasqueProxy, BadFlagPrintsUsage) {
  testing::TempDir dir;
  testing::ChildProcess proxy(MASQUE_PROXY_BIN, {"--nope"}, {}, dir / "stderr");
  EXPECT_EQ(proxy.wait_exit(10s), 2);
  const auto err = testing::read_file(dir / "stderr");
  EXPECT_NE(err.find("masque-proxy: unknown option: --nope\nusage: masque-proxy"), std::string::npos) << err;
  EXPECT_NE(err.find("--listen ADDR:PORT"), std::string::npos) << err;
}

}  // namespace
}  // namespace masque::proxy
