// Known secrets (control-plane token, key secret, static password) never appear in anything the
// processes write, with every log target at trace.
#include <csignal>

#include <gtest/gtest.h>

#include "fault_peers.hpp"
#include "masque/core/tunnel.hpp"

namespace masque::faults {
namespace {

using namespace std::chrono_literals;

constexpr const char* TOKEN = "tok-8d1e55a0c9";
constexpr const char* KEY_SECRET = "keysecret-3f7b02e6";
constexpr const char* PASSWORD = "password-a64c19d2";
constexpr const char* USER = "olvex-user";
constexpr const char* TARGET_IP = "149.154.167.41";

// Every form a secret could leak in: itself and inside the Basic or Bearer header values.
std::vector<std::string> leak_forms(const std::string& secret) {
  return {secret, core::ProxyCredential{USER, secret}.basic_header_value().substr(6)};
}

// The proxy reads its own secrets from a file or the environment, where other users cannot see
// them; the command-line flags still work, with one warning that they are visible.
TEST(Secrets, NeverWrittenAtTraceLevel) {
  TargetServer target;
  const auto ca = masque::testing::test_pki().ca_pem.string();
  const std::string map = fmt::format("{}:443={}", TARGET_IP, target.addr());
  TempDir secrets;
  masque::testing::write_file(secrets / "token", std::string(TOKEN) + "\n");
  masque::testing::write_file(secrets / "password", std::string(PASSWORD) + "\r\n");
  const auto token_file = (secrets / "token").string();
  const auto password_file = (secrets / "password").string();

  struct Case {
    const char* name;
    const char* secret;  // what the node expects as password
    bool bootstrap;      // from the control plane, else a static node
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> flags;
    bool on_command_line;  // the proxy's own secret is a flag
  } cases[] = {
      {"control plane, token from the environment, OLVEX_LOG=trace",
       KEY_SECRET,
       true,
       {{"OLVEX_LOG", "trace"}, {"MASQUE_PROXY_TOKEN", TOKEN}},
       {},
       false},
      {"static node, --password-file, --log-level trace",
       PASSWORD,
       false,
       {},
       {"--password-file", password_file, "--log-level", "trace"},
       false},
      {"control plane, --token-file, h2, --log-level trace",
       KEY_SECRET,
       true,
       {},
       {"--token-file", token_file, "--log-level", "trace", "--use-h2"},
       false},
      {"control plane, --token, --log-level trace",
       KEY_SECRET,
       true,
       {},
       {"--token", TOKEN, "--log-level", "trace"},
       true},
      {"static node, --password, --log-level trace",
       PASSWORD,
       false,
       {},
       {"--password", PASSWORD, "--log-level", "trace"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Node node({"--user", USER, "--password", c.secret, "--map", map});
    std::unique_ptr<ControlPlane> cp;
    std::vector<std::string> args = {"--tunnel-all", "--client-id", "device-1"};
    if (c.bootstrap) {
      nlohmann::json doc = {
          {"nodes", {{{"name", "n1"}, {"addr", node.addr()}, {"ca_pem", masque::testing::test_pki().ca_text()}}}},
          {"key", {{"name", USER}, {"secret", KEY_SECRET}}}};
      cp = std::make_unique<ControlPlane>(doc, TOKEN);
      args.insert(args.end(), {"--bootstrap-url", cp->url()});
    } else {
      args.insert(args.end(), {"--static-node", node.addr(), "--ca", ca, "--user", USER});
    }
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    Proxy proxy(args, c.env);
    const auto command_line = masque::testing::read_file(fmt::format("/proc/{}/cmdline", proxy.process().pid()));

    // One tunnelled exchange, so that the credential is really used.
    auto fd = socks5_connect(proxy.port(), TARGET_IP, 443);
    ASSERT_TRUE(fd);
    ASSERT_TRUE(request_bytes(fd.get(), 0));
    ASSERT_TRUE(send_all(fd.get(), "ping", 4));
    char back[4] = {};
    EXPECT_TRUE(recv_all(fd.get(), back, 4)) << proxy.log();
    EXPECT_EQ(std::string(back, 4), "ping");
    fd.reset();
    // The closed relay is logged at debug: proof that the filter is open.
    masque::testing::wait_until([&] { return proxy.log().find(" DEBUG ") != std::string::npos; });
    proxy.process().signal(SIGTERM);
    EXPECT_EQ(proxy.process().wait_exit(10s), 0);

    std::string out;
    for (const auto& line : proxy.process().lines()) out += line + "\n";
    const auto err = proxy.log();
    EXPECT_NE(err.find(" DEBUG "), std::string::npos) << "the filter did not open:\n" << err;
    const std::vector<std::pair<std::string, std::string>> written = {
        {"proxy stdout", out},
        {"proxy stderr", err},
        {"node stderr", masque::testing::read_file(node.file("stderr.txt"))},
        {"node record", masque::testing::read_file(node.file("record.jsonl"))},
        {"control-plane record", cp ? masque::testing::read_file(cp->file("headers.jsonl")) : ""},
        {"control-plane stderr", cp ? masque::testing::read_file(cp->file("stderr.txt")) : ""},
    };
    std::size_t warnings = 0;
    for (auto at = err.find("can be read by every user"); at != std::string::npos;
         at = err.find("can be read by every user", at + 1)) {
      ++warnings;
    }
    EXPECT_EQ(warnings, c.on_command_line ? 1u : 0u) << err;
    if (!c.on_command_line) {
      for (const std::string secret : {TOKEN, PASSWORD}) {
        EXPECT_EQ(command_line.find(secret), std::string::npos) << secret << " on the command line";
      }
    }
    for (const std::string secret : {TOKEN, KEY_SECRET, PASSWORD}) {
      for (const auto& form : leak_forms(secret)) {
        for (const auto& [what, text] : written) {
          EXPECT_EQ(text.find(form), std::string::npos) << secret << " in " << what << ":\n" << text;
        }
      }
    }
  }
}

}  // namespace
}  // namespace masque::faults
