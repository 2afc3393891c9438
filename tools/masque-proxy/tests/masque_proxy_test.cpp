// masque-proxy's options, and the binary run with curl and the test control plane: serving until a
// signal, backing off when out of descriptors, secrets kept out of its log, exit codes.
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <memory>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "masque/core/asio.hpp"
#include "masque/core/digest.hpp"
#include "masque/core/workers.hpp"
#include "masque/testing/files.hpp"
#include "masque/testing/io.hpp"
#include "masque/testing/ports.hpp"
#include "masque/testing/process.hpp"
#include "options.hpp"

namespace masque::proxy {
namespace {

using namespace std::chrono_literals;

// Tests the proxy at two levels: parse_options and engine_config are called in-process with tables
// of arguments, and the built binary is run as a child and judged by its printed lines, stderr
// file and exit code. Settings pass through two stages, parsing first and then engine_config, and
// the tables pin which stage reports which error. The process tests ask for port 0, learn the real
// port from wait_listening, act on it, then signal and wait for the exit before reading a complete
// log. Each TempDir is declared before the children that write into it, so that reverse
// destruction ends the children first.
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
    // Must stop the test on a mismatch, because the next line reads either the value or the error,
    // and the wrong one would not be there.
    ASSERT_EQ(r.has_value(), c.ok) << c.result;
    EXPECT_EQ(c.ok ? core::to_string(r->listen) : r.error(), c.result);
  }
}

TEST(MasqueProxy, ServesUntilSignalled) {
  // Both signals must lead to a clean exit. Each gets a new process and directory, so the second
  // round does not depend on the first.
  for (int sig : {SIGTERM, SIGINT}) {
    testing::TempDir dir;
    // --skip-verify is not decoration: engine_config refuses a static node that has neither it nor
    // --ca.
    testing::ChildProcess proxy(MASQUE_PROXY_BIN,
                                {"--listen", "127.0.0.1:0", "--static-node", "127.0.0.1:1", "--skip-verify"}, {},
                                dir / "stderr");
    const auto port = proxy.wait_listening("socks5");
    ASSERT_TRUE(port);
    // A refused direct dial, then a tunnel retry to a node that does not exist: the client
    // sees its connection end, the proxy stays up.
    testing::ClosedPorts closed;
    const auto closed_port = closed.take();
    // curl's own limit of 20 s lies below the 30 s wait, so a stuck transfer ends with a curl exit
    // code rather than an expired wait.
    testing::ChildProcess curl(OLVEX_CURL, {"-sS", "--max-time", "20", "--socks5", fmt::format("127.0.0.1:{}", *port),
                                            fmt::format("http://127.0.0.1:{}/", closed_port)});
    const auto rc = curl.wait_exit(30s);
    // An expired wait gives an empty optional, which equals neither code; it is printed as -1.
    EXPECT_TRUE(rc == 52 || rc == 56) << rc.value_or(-1);  // empty reply, or the connection ended under it
    proxy.signal(sig);
    // An empty result also differs from 0, so a proxy that ignores the signal fails here just as
    // one with a bad exit code does.
    EXPECT_EQ(proxy.wait_exit(10s), 0) << testing::read_file(dir / "stderr");
  }
}

// CPU seconds a process has used so far.
double cpu_seconds(pid_t pid) {
  // Linux only: the kernel gives this file as one line of fields separated by blanks, which is why
  // plain word-by-word reading works.
  std::istringstream stat(testing::read_file(fmt::format("/proc/{}/stat", pid)));
  std::string field;
  // utime and stime are fields 14 and 15; the name (field 2) holds no spaces here.
  long ticks = 0;
  // i is the field's number counted from 1, as in the proc manual. Fields 1 to 13 are read only to
  // get past them, and the two that follow are added up.
  for (int i = 1; i <= 15 && stat >> field; ++i) {
    if (i >= 14) ticks += std::stol(field);
  }
  // The kernel counts in clock ticks, so the sum is divided by ticks per second: at 100 per
  // second, 30 ticks are 0.3 s.
  return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Out of descriptors, accept fails again and again while the connection waits in the backlog.
// The loop backs off and logs once, instead of spinning and filling the log; once clients leave
// it accepts again.
TEST(MasqueProxy, OutOfDescriptorsTheAcceptLoopBacksOff) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers probe memory through a pipe of their own: out of descriptors, they take
  // sound objects for broken ones and stop the proxy.
  GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
#endif
  // Enough to start (each worker's event backend takes a few descriptors, more on epoll than on
  // io_uring), and fewer than the clients below.
  const auto limit = 48 + 4 * core::Workers::logical_processors();
  testing::TempDir dir;
  // prlimit sets the soft and hard limit to the same number and then replaces itself with the
  // proxy, so pid() and signal() below reach the proxy and not a wrapper.
  testing::ChildProcess proxy("/usr/bin/prlimit",
                              {fmt::format("--nofile={0}:{0}", limit), MASQUE_PROXY_BIN, "--listen", "127.0.0.1:0",
                               "--static-node", "127.0.0.1:1", "--skip-verify"},
                              {}, dir / "stderr");
  const auto port = proxy.wait_listening("socks5");
  ASSERT_TRUE(port) << testing::read_file(dir / "stderr");
  asio::io_context io;
  // Keeps every client socket open until the clear() below; closing them earlier would let the
  // proxy recover descriptors. The test process needs this many descriptors itself.
  std::vector<asio::ip::tcp::socket> held;
  // Each accepted client costs the proxy at least one descriptor, so more clients than the limit
  // must exhaust it. With 8 processors the limit is 48 + 32 = 80 and 112 clients connect.
  for (std::size_t i = 0; i < limit + 32; ++i) {
    core::SystemError ec;
    // Connecting succeeds even for clients the proxy cannot accept, since the kernel completes the
    // handshake and queues them in the backlog.
    held.emplace_back(io).connect({asio::ip::address_v4::loopback(), *port}, ec);
    ASSERT_FALSE(ec) << "client " << i << ": " << ec.message() << "\n" << testing::read_file(dir / "stderr");
  }
  // The CPU measurement may only start once accept is failing, otherwise it would cover the work
  // of taking in the clients.
  ASSERT_TRUE(testing::wait_until([&] {
    return testing::read_file(dir / "stderr").find("accept failed: ") != std::string::npos;
  })) << testing::read_file(dir / "stderr");
  const double before = cpu_seconds(proxy.pid());
  std::this_thread::sleep_for(3s);
  const double used = cpu_seconds(proxy.pid()) - before;
  // A loop that spins would use close to 3 s in this window; 0.3 s is a tenth of one core.
  EXPECT_LT(used, 0.3) << "the proxy kept a core busy while out of descriptors";
  const auto log = testing::read_file(dir / "stderr");
  std::size_t lines = 0;
  // Searching again from at + 1 steps past the hit just counted, so every occurrence counts once.
  for (auto at = log.find("accept failed"); at != std::string::npos; at = log.find("accept failed", at + 1)) ++lines;
  EXPECT_EQ(lines, 1u) << log;

  // Destroying the sockets closes them, which lets the proxy release its own ends and get
  // descriptors back.
  held.clear();
  asio::ip::tcp::socket client(io);
  core::SystemError ec;
  client.connect({asio::ip::address_v4::loopback(), *port}, ec);
  if (ec) {
    // The listener is gone: say whether the proxy is still running, and what it wrote.
    const auto exit = proxy.wait_exit(100ms);
    FAIL() << "connect after the clients left: " << ec.message() << "; proxy "
           << (exit ? fmt::format("exited with {}", *exit) : std::string("still running")) << "\n"
           << testing::read_file(dir / "stderr");
  }
  // A successful connect proves only that the listener exists, as the backlog alone would allow
  // it. The SOCKS5 exchange proves an accept: version 5, one method offered, method 0 (no
  // authentication), answered by version 5 and method 0.
  const std::array<std::uint8_t, 3> greeting{5, 1, 0};
  asio::write(client, asio::buffer(greeting));
  std::array<std::uint8_t, 2> method{};
  asio::read(client, asio::buffer(method));
  EXPECT_EQ(method, (std::array<std::uint8_t, 2>{5, 0}));
  EXPECT_TRUE(testing::wait_until(
      [&] { return testing::read_file(dir / "stderr").find("accepting again after ") != std::string::npos; }));
  std::printf("out of descriptors: %.2f CPU s in 3 s\n", used);
}

// At every descriptor limit too low to start (the event backend, the signal pipe, the listener
// each need some), the proxy says why and ends with code 1; none of them aborts it.
TEST(MasqueProxy, TooFewDescriptorsToStartEndWithTheReason) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
#endif
  testing::TempDir dir;
  // Counts the limits at which the proxy itself ran and refused. It must end above zero, or the
  // test could pass by going from loader failures straight to a working start.
  int refused = 0;
  // The loop has no end condition of its own: it returns at the first limit that works, and the
  // assertion below caps it, at 192 for 8 processors.
  for (std::size_t limit = 4;; ++limit) {
    ASSERT_LT(limit, 64 + 16 * core::Workers::logical_processors()) << "the proxy never started";
    // One file per limit, so a message from an earlier run cannot satisfy the checks of a later
    // one.
    const auto err = dir / fmt::format("stderr.{}", limit);
    testing::ChildProcess proxy("/usr/bin/prlimit",
                                {fmt::format("--nofile={0}:{0}", limit), MASQUE_PROXY_BIN, "--listen", "127.0.0.1:0",
                                 "--static-node", "127.0.0.1:1", "--skip-verify"},
                                {}, err);
    // Alternates between two outcomes: an exit within 20 ms, which moves on to the next limit, or
    // the listening line, which ends the test.
    for (;;) {
      if (auto exit = proxy.wait_exit(20ms)) {
        const auto log = testing::read_file(err);
        // Below some limit the loader cannot open the program's libraries: none of ours has run.
        if (log.find("error while loading shared libraries") != std::string::npos) break;
        ASSERT_EQ(*exit, 1) << "limit " << limit << "\n" << log;
        // The program's own prefix shows that it reported the reason itself.
        EXPECT_NE(log.find("masque-proxy: "), std::string::npos) << "limit " << limit << "\n" << log;
        ++refused;
        break;
      }
      const auto out = proxy.lines();
      if (std::ranges::any_of(out, [](const std::string& l) { return l.starts_with("listening socks5 "); })) {
        proxy.signal(SIGTERM);
        ASSERT_EQ(proxy.wait_exit(), 0) << "limit " << limit;
        EXPECT_GT(refused, 0);
        std::printf("the proxy starts with %zu descriptors\n", limit);
        return;
      }
    }
  }
}

TEST(ProxyOptions, EngineSettings) {
  testing::TempDir dir;
  // The text is no real certificate; engine_config is expected to pass the file's content on
  // unchanged.
  testing::write_file(dir / "ca.pem", "CA TEXT");
  const auto ca = (dir / "ca.pem").string();
  const auto missing = (dir / "missing.pem").string();
  auto opts =
      parse_options({"--bootstrap-url", "http://127.0.0.1:1, http://127.0.0.1:2", "--token", "t", "--client-id", "cid",
                     "--padding", "0", "--tunnel-all", "--use-h2", "--alternate-profile", "--no-bootstrap-routes"});
  ASSERT_TRUE(opts) << opts.error();
  auto c = engine_config(*opts);
  ASSERT_TRUE(c) << c.error();
  ASSERT_TRUE(c->bootstrap);
  // The list stays one string, comma and space included; engine_config does not split it.
  EXPECT_EQ(c->bootstrap->urls, "http://127.0.0.1:1, http://127.0.0.1:2");
  EXPECT_EQ(c->bootstrap->token, "t");
  EXPECT_EQ(c->client_id, "cid");
  // An explicit 0 must stay distinct from an absent option, which gives 1300 below.
  EXPECT_EQ(c->padding_frame_len, 0u);
  EXPECT_TRUE(c->tunnel_all);
  EXPECT_EQ(c->transport_mode, engine::TransportMode::H2Only);
  EXPECT_TRUE(c->alternate_profile);
  EXPECT_FALSE(c->use_bootstrap_routes);
  EXPECT_FALSE(c->static_node);

  // Defaults are the desktop's values.
  auto plain = engine_config(*parse_options({}));
  // Succeeds although neither --bootstrap-url nor --static-node was given.
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->padding_frame_len, 1300u);
  EXPECT_EQ(plain->transport_mode, engine::TransportMode::Auto);
  EXPECT_TRUE(plain->use_bootstrap_routes);

  auto st = engine_config(
      *parse_options({"--static-node", "[::1]:4433", "--ca", ca, "--user", "u", "--password", "p", "--use-h3-only"}));
  ASSERT_TRUE(st) << st.error();
  ASSERT_TRUE(st->static_node);
  // Without --server-name the name comes from the node's address, with brackets and port removed:
  // [::1]:4433 gives ::1.
  EXPECT_EQ(st->static_node->server_name, "::1");
  EXPECT_EQ(st->static_node->ca_pem, "CA TEXT");
  EXPECT_EQ(st->static_node->credential->user, "u");
  EXPECT_FALSE(st->static_node->skip_verify);
  EXPECT_EQ(st->transport_mode, engine::TransportMode::H3Only);

  // Errors that parse_options finds by itself. Numbers must be used up to the last character, so
  // 12x and 5s fail, and 0 is refused for --refresh-every though --padding accepts it.
  const struct {
    std::vector<std::string_view> args;
    std::string error;
  } bad[] = {
      {{"--use-h2", "--use-h3-only"}, "--use-h2 and --use-h3-only exclude each other"},
      {{"--padding", "12x"}, "--padding: not a number: 12x"},
      {{"--refresh-every", "0"}, "--refresh-every: not a positive number: 0"},
      {{"--refresh-every", "5s"}, "--refresh-every: not a positive number: 5s"},
      {{"--log-level", "loud"}, "--log-level: not a log filter: loud"},
      {{"--static-node", "node.example:443"}, "--static-node: not an IP address with port: node.example:443"},
  };
  for (const auto& b : bad) {
    auto r = parse_options(b.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), b.error);
  }
  // These parse without error and fail only in engine_config, where options are checked against
  // each other and files are read.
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

// The token and the password come from the flag, a file (its one line) or the environment, in
// that order; flag and file together, or a file of several lines, are refused.
TEST(ProxyOptions, SecretsFromFilesAndTheEnvironment) {
  testing::TempDir dir;
  testing::write_file(dir / "token", "file-token\n");
  testing::write_file(dir / "password", "file-pw\r\n");
  testing::write_file(dir / "two-lines", "a\nb\n");
  // The argument lists hold string views, so these strings must be named and outlive the table; a
  // temporary would leave the views dangling.
  const auto token = (dir / "token").string(), password = (dir / "password").string();
  const auto two = (dir / "two-lines").string(), missing = (dir / "missing").string();
  // The two bases differ when no secret is given: the control plane accepts an empty token, while
  // a node with --user and no password is an error.
  const std::vector<std::string_view> cp = {"--bootstrap-url", "http://127.0.0.1:1"};
  const std::vector<std::string_view> node = {"--static-node", "127.0.0.1:1", "--skip-verify", "--user", "u"};
  const struct {
    std::vector<std::string_view> base;
    std::vector<std::string_view> args;
    // std::nullopt stands for a variable that is not set.
    std::optional<std::string> token_env, password_env;
    std::string want;  // the token or password, or the error
    bool ok;
  } cases[] = {
      {cp, {"--token-file", token}, std::nullopt, std::nullopt, "file-token", true},
      {cp, {}, "env-token", std::nullopt, "env-token", true},
      {cp, {"--token-file", token}, "env-token", std::nullopt, "file-token", true},
      {cp, {"--token", "flag-token"}, "env-token", std::nullopt, "flag-token", true},
      {cp, {}, std::nullopt, std::nullopt, "", true},
      {cp,
       {"--token", "t", "--token-file", token},
       std::nullopt,
       std::nullopt,
       "--token and --token-file exclude each other",
       false},
      {cp, {"--token-file", missing}, std::nullopt, std::nullopt, "--token-file: cannot read " + missing, false},
      {cp,
       {"--token-file", two},
       std::nullopt,
       std::nullopt,
       "--token-file: " + two + " holds more than one line",
       false},
      {node, {"--password-file", password}, std::nullopt, std::nullopt, "file-pw", true},
      {node, {}, std::nullopt, "env-pw", "env-pw", true},
      {node, {"--password", "flag-pw"}, std::nullopt, "env-pw", "flag-pw", true},
      {node, {}, std::nullopt, std::nullopt, "--user and --password go together", false},
      {node,
       {"--password", "p", "--password-file", password},
       std::nullopt,
       std::nullopt,
       "--password and --password-file exclude each other",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // The environment belongs to the whole process, so both variables are set anew in each round,
    // including to nothing. They stay in place across both parse_options and engine_config.
    testing::set_env("MASQUE_PROXY_TOKEN", c.token_env);
    testing::set_env("MASQUE_PROXY_PASSWORD", c.password_env);
    auto args = c.base;
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto opts = parse_options(args);
    // Parsing succeeds in the failing rows too: clashing sources and unreadable files are reported
    // by engine_config.
    ASSERT_TRUE(opts) << opts.error();
    // Only a secret given as a flag is warned about.
    const bool flag =
        std::ranges::find(c.args, "--token") != c.args.end() || std::ranges::find(c.args, "--password") != c.args.end();
    // The search compares whole arguments, so --token-file does not count as --token. The row that
    // gives both still expects exactly one warning.
    EXPECT_EQ(opts->warnings.size(), flag ? 1u : 0u);
    auto cfg = engine_config(*opts);
    // Cleared before the next assertion, because a failed ASSERT leaves the test at once and would
    // hand these values to later tests.
    testing::set_env("MASQUE_PROXY_TOKEN", std::nullopt);
    testing::set_env("MASQUE_PROXY_PASSWORD", std::nullopt);
    ASSERT_EQ(cfg.has_value(), c.ok) << (cfg ? "" : cfg.error());
    if (!c.ok) {
      EXPECT_EQ(cfg.error(), c.want);
    } else if (cfg->bootstrap) {
      EXPECT_EQ(cfg->bootstrap->token, c.want);
    } else {
      EXPECT_EQ(cfg->static_node->credential->password, c.want);
    }
  }
}

// Starts the test control plane; returns its base URL.
std::string start_control_plane(std::unique_ptr<testing::ChildProcess>& cp, const testing::TempDir& dir,
                                const std::string& doc) {
  testing::write_file(dir / "bootstrap.json", doc);
  // The caller owns the process through cp, since it has to keep serving after this function
  // returns.
  cp = std::make_unique<testing::ChildProcess>(
      OLVEX_CONTROL_PLANE_BIN,
      std::vector<std::string>{"--listen", "127.0.0.1:0", "--bootstrap", (dir / "bootstrap.json").string(),
                               "--headers-out", (dir / "headers.jsonl").string(), "--token", "tok"});
  const auto port = cp->wait_listening("http");
  // Throws because gtest's fatal assertions work only in functions that return void.
  if (!port) throw std::runtime_error("control-plane did not start");
  return fmt::format("http://127.0.0.1:{}", *port);
}

TEST(MasqueProxy, CreatesTheEngineFromTheControlPlane) {
  testing::TempDir dir;
  std::unique_ptr<testing::ChildProcess> cp;
  const auto url = start_control_plane(
      cp, dir,
      R"({"nodes": [{"name": "n1", "addr": "127.0.0.1:1", "ca_pem": "x"}], "key": {"name": "u", "secret": "SECRET-1"}})");
  testing::ChildProcess proxy(MASQUE_PROXY_BIN,
                              {"--listen", "127.0.0.1:0", "--bootstrap-url", url, "--token", "tok", "--client-id",
                               "cid-1234", "--log-level", "debug"},
                              {}, dir / "stderr");
  // The listening line comes after the control plane's answer has been used, so waiting for it
  // makes the fleet line below certain to have been reached.
  ASSERT_TRUE(proxy.wait_listening("socks5"));
  proxy.signal(SIGTERM);
  EXPECT_EQ(proxy.wait_exit(10s), 0);
  const auto err = testing::read_file(dir / "stderr");
  EXPECT_NE(err.find("Z  INFO fleet: 1 node(s) [n1]\n"), std::string::npos) << err;
  // Run at debug level on purpose: the key's secret must stay out of even the more talkative log.
  EXPECT_EQ(err.find("SECRET-1"), std::string::npos) << err;
  const auto headers = testing::read_file(dir / "headers.jsonl");
  // The control plane records the authorization header as a digest, so the test computes the same
  // digest of "Bearer tok" to prove that the token was sent. The client id must follow it
  // directly.
  EXPECT_NE(headers.find(
                fmt::format(R"(["authorization","{}"],["x-client-id","cid-1234"])", core::secret_digest("Bearer tok"))),
            std::string::npos)
      << headers;
  EXPECT_EQ(headers.find("Bearer tok"), std::string::npos) << headers;
}

TEST(MasqueProxy, FailedEngineStartEndsWithCode1) {
  testing::TempDir dir;
  std::unique_ptr<testing::ChildProcess> cp;
  // The answer is well-formed but holds no nodes, so the failure comes from its content and not
  // from the connection.
  const auto url = start_control_plane(cp, dir, R"({"nodes": []})");
  testing::ChildProcess proxy(MASQUE_PROXY_BIN, {"--listen", "127.0.0.1:0", "--bootstrap-url", url, "--token", "tok"},
                              {}, dir / "stderr");
  // No signal is sent; the proxy has to end by itself.
  EXPECT_EQ(proxy.wait_exit(20s), 1);
  const auto err = testing::read_file(dir / "stderr");
  EXPECT_NE(err.find("ERROR engine start failed: bootstrap returned no nodes\n"), std::string::npos) << err;
  // The engine is started before the listener is announced, so a failed start must leave no
  // printed line.
  EXPECT_TRUE(proxy.lines().empty()) << "nothing listens";
}

TEST(MasqueProxy, BadFlagPrintsUsage) {
  testing::TempDir dir;
  testing::ChildProcess proxy(MASQUE_PROXY_BIN, {"--nope"}, {}, dir / "stderr");
  // Code 2 marks a bad command line, apart from the 1 of a failed start.
  EXPECT_EQ(proxy.wait_exit(10s), 2);
  const auto err = testing::read_file(dir / "stderr");
  // Matching across the line break also checks that the usage text follows the error directly.
  EXPECT_NE(err.find("masque-proxy: unknown option: --nope\nusage: masque-proxy"), std::string::npos) << err;
  EXPECT_NE(err.find("--listen ADDR:PORT"), std::string::npos) << err;
}

}  // namespace
}  // namespace masque::proxy
