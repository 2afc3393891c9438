#include <csignal>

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
    testing::ChildProcess proxy(MASQUE_PROXY_BIN, {"--listen", "127.0.0.1:0"}, {}, dir / "stderr");
    const auto port = proxy.wait_listening("socks5");
    ASSERT_TRUE(port);
    testing::ChildProcess curl(OLVEX_CURL, {"-sS", "--max-time", "20", "--socks5-hostname",
                                            fmt::format("127.0.0.1:{}", *port), "http://example.test/"});
    EXPECT_EQ(curl.wait_exit(30s), 52);  // success reply, then an empty reply
    proxy.signal(sig);
    EXPECT_EQ(proxy.wait_exit(10s), 0) << testing::read_file(dir / "stderr");
  }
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
