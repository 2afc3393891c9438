// The proxy under faults: a node killed mid-transfer, a flood of broken SOCKS5 clients beside
// good downloads, a client that stops reading a large download, and a UDP flood beside one.
#include <algorithm>
#include <array>
#include <csignal>
#include <cstdlib>

#include <gtest/gtest.h>

#include "fault_peers.hpp"
#include "masque/testing/io.hpp"
#include "masque/testing/socks_udp.hpp"
#include "masque/testing/udp_echo.hpp"

namespace masque::faults {
namespace {

using namespace std::chrono_literals;

constexpr const char* TARGET_IP = "149.154.167.41";

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif

// Polls `cond` until it holds or `limit` passes.
bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  return masque::testing::wait_until(cond, limit);
}

std::size_t count_of(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Reads `n` bytes of the target's pattern starting at `offset`; false on a mismatch or close.
bool read_pattern(int fd, std::uint64_t offset, std::uint64_t n) {
  std::vector<std::uint8_t> buf(64 * 1024);
  while (n > 0) {
    const auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), n));
    if (!wait_readable(fd, 20s)) return false;
    const ssize_t r = ::recv(fd, buf.data(), chunk, 0);
    if (r <= 0) return false;
    for (ssize_t i = 0; i < r; ++i)
      if (buf[static_cast<std::size_t>(i)] != TargetServer::pattern(offset + static_cast<std::uint64_t>(i)))
        return false;
    offset += static_cast<std::uint64_t>(r);
    n -= static_cast<std::uint64_t>(r);
  }
  return true;
}

// One echo exchange through a new tunnelled connection.
bool echo_works(std::uint16_t proxy_port) {
  auto fd = socks5_connect(proxy_port, TARGET_IP, 443);
  if (!fd || !request_bytes(fd.get(), 0) || !send_all(fd.get(), "hello", 5)) return false;
  char back[5];
  return recv_all(fd.get(), back, 5, 20s) && std::string_view(back, 5) == "hello";
}

class Robustness : public ::testing::Test {
 protected:
  std::string map() const { return fmt::format("{}:443={}", TARGET_IP, target_.addr()); }
  std::vector<std::string> proxy_args(const Node& node) const {
    return {"--static-node", node.addr(),   "--ca", masque::testing::test_pki().ca_pem.string(),
            "--tunnel-all",  "--log-level", "debug"};
  }
  TargetServer target_;
};

TEST_F(Robustness, NodeKilledMidTransferReconnectsOnce) {
  for (const bool h2 : {false, true}) {
    SCOPED_TRACE(h2 ? "h2" : "h3");
    Node node({"--map", map()});
    auto args = proxy_args(node);
    if (h2) args.push_back("--use-h2");
    Proxy proxy(args);

    // Four downloads, each read all the time by a thread of its own until its connection ends.
    struct Download {
      Fd fd;
      std::atomic<std::uint64_t> received{0};
      std::atomic<bool> closed{false};
      std::thread reader;
    };
    std::array<Download, 4> downloads;
    for (auto& d : downloads) {
      d.fd = socks5_connect(proxy.port(), TARGET_IP, 443);
      ASSERT_TRUE(d.fd);
      ASSERT_TRUE(request_bytes(d.fd.get(), 1ull << 30));
      d.reader = std::thread([&d] {
        std::vector<char> buf(64 * 1024);
        for (;;) {
          if (!wait_readable(d.fd.get(), 100ms)) continue;
          const ssize_t r = ::recv(d.fd.get(), buf.data(), buf.size(), 0);
          if (r <= 0) break;
          d.received += static_cast<std::uint64_t>(r);
        }
        d.closed = true;
      });
    }
    const bool flowing = wait_for(
        [&] {
          return std::all_of(downloads.begin(), downloads.end(), [](auto& d) { return d.received >= 256 * 1024; });
        },
        30s);
    EXPECT_TRUE(flowing) << proxy.log();
    const auto before = proxy.log();
    node.kill();
    const auto killed = std::chrono::steady_clock::now();
    const bool all_closed = wait_for(
        [&] { return std::all_of(downloads.begin(), downloads.end(), [](auto& d) { return d.closed.load(); }); }, 60s);
    EXPECT_TRUE(all_closed) << "a client was left hanging";
    std::printf("%s: clients closed %.1f s after the node was killed\n", h2 ? "h2" : "h3",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count());
    for (auto& d : downloads) {
      if (!d.closed) ::shutdown(d.fd.get(), SHUT_RDWR);
      d.reader.join();
    }
    EXPECT_FALSE(proxy.process().wait_exit(0ms)) << "the proxy went down";

    node.restart();
    EXPECT_TRUE(echo_works(proxy.port())) << proxy.log();
    // Further connections share the new session.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(echo_works(proxy.port()));
    const auto after = proxy.log().substr(before.size());
    // One new session for all of them, and at most the first opening found the old one dead.
    EXPECT_EQ(count_of(after, h2 ? "transport h2" : "transport h3"), 1u) << after;
    EXPECT_LE(count_of(after, "tunnel open failed"), 1u) << after;
    EXPECT_FALSE(proxy.process().wait_exit(0ms));
  }
}

// The kinds of broken clients, by index.
Fd broken_client(std::uint16_t port, int kind) {
  Fd fd = tcp_connect(port);
  if (!fd) return fd;
  switch (kind % 6) {
    case 0:
      break;  // says nothing
    case 1:
      send_all(fd.get(), "\x05", 1);
      break;  // truncated greeting
    case 2:
      send_all(fd.get(), "\x05\x02\x00", 3);
      break;  // methods cut short
    case 3:
      send_all(fd.get(), "\x05\x01\x00\x05\x01\x00\x01\x7f", 8);
      break;  // request cut short
    case 4:
      send_all(fd.get(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 27);
      break;  // not SOCKS
    case 5:
      send_all(fd.get(), "\x04\x01\x01\xbb\x7f\x00\x00\x01\x00", 9);
      break;  // SOCKS4
  }
  return fd;
}

TEST_F(Robustness, BrokenHandshakeFloodBesideGoodDownloads) {
  Node node({"--map", map()});
  Proxy proxy(proxy_args(node));
  ASSERT_TRUE(echo_works(proxy.port())) << proxy.log();  // the session is up
  const auto baseline = rss_kib(proxy.process().pid());

  const auto flood = [&] {
    std::vector<Fd> broken;
    for (int i = 0; i < 1000; ++i) {
      broken.push_back(broken_client(proxy.port(), i));
      if (!broken.back()) return false;
    }
    return true;
  };

  // The flood beside twenty downloads: each gets all its bytes.
  {
    std::vector<Fd> broken;
    for (int i = 0; i < 1000; ++i) {
      broken.push_back(broken_client(proxy.port(), i));
      ASSERT_TRUE(broken.back()) << i;
    }
    constexpr std::uint64_t SIZE = 16ull << 20;
    std::vector<std::thread> good;
    std::atomic<int> ok{0};
    for (int i = 0; i < 20; ++i) {
      good.emplace_back([&] {
        auto fd = socks5_connect(proxy.port(), TARGET_IP, 443);
        if (fd && request_bytes(fd.get(), SIZE) && read_pattern(fd.get(), 0, SIZE)) ++ok;
      });
    }
    for (auto& t : good) t.join();
    EXPECT_EQ(ok.load(), 20) << proxy.log().substr(0, 20000);
  }
  const auto peak = rss_kib(proxy.process().pid());
  EXPECT_FALSE(proxy.process().wait_exit(0ms)) << "the proxy went down";
  EXPECT_TRUE(echo_works(proxy.port()));

  // Leaks, by floods alone: how much the downloads kept buffered varies from run to run by tens
  // of MiB, and the allocator keeps it, so they would drown a leak. The allocator may also keep
  // what the first flood freed, but a leak grows every round.
  std::vector<std::uint64_t> after;
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(flood()) << round;
    // Settled: the closes have been handled once the proxy answers a new client.
    EXPECT_TRUE(echo_works(proxy.port()));
    after.push_back(rss_kib(proxy.process().pid()));
  }
  const std::uint64_t margin = SANITIZED ? 64 * 1024 : 8 * 1024;
  EXPECT_LE(after[1], after[0] + margin) << "grew from " << after[0] << " to " << after[1] << " KiB";
  std::printf("flood: proxy RSS baseline %llu KiB, beside the downloads %llu KiB, after floods %llu and %llu KiB\n",
              static_cast<unsigned long long>(baseline), static_cast<unsigned long long>(peak),
              static_cast<unsigned long long>(after[0]), static_cast<unsigned long long>(after[1]));
}

// Readers that keep reading, only slower than the node sends: each stream fills its window,
// and together they hold more than the session's limit, but none of them has stalled, so none
// is cut short.
TEST_F(Robustness, SlowReadersAreNotCutShort) {
  constexpr int READERS = 16;
  constexpr std::uint64_t SIZE = 12ull << 20;
  for (const bool h2 : {false, true}) {
    SCOPED_TRACE(h2 ? "h2" : "h3");
    Node node({"--map", map()});
    auto args = proxy_args(node);
    if (h2) args.push_back("--use-h2");
    Proxy proxy(args);
    ASSERT_TRUE(echo_works(proxy.port())) << proxy.log();
    std::atomic<int> whole{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < READERS; ++i) {
      readers.emplace_back([&] {
        auto fd = socks5_connect(proxy.port(), TARGET_IP, 443);
        if (!fd || !request_bytes(fd.get(), SIZE)) return;
        // About 3 MiB a second: 32 KiB, then a pause.
        constexpr std::uint64_t STEP = 32 * 1024;
        for (std::uint64_t off = 0; off < SIZE; off += STEP) {
          if (!read_pattern(fd.get(), off, std::min(STEP, SIZE - off))) return;
          std::this_thread::sleep_for(10ms);
        }
        ++whole;
      });
    }
    for (auto& t : readers) t.join();
    EXPECT_EQ(whole.load(), READERS) << proxy.log().substr(0, 20000);
    EXPECT_EQ(proxy.log().find("over the session's limit"), std::string::npos);
  }
}

TEST_F(Robustness, StalledReaderKeepsTheProxySmall) {
  Node node({"--map", map()});
  Proxy proxy(proxy_args(node));
  auto fd = socks5_connect(proxy.port(), TARGET_IP, 443);
  ASSERT_TRUE(fd);
  constexpr std::uint64_t SIZE = 1ull << 30;
  ASSERT_TRUE(request_bytes(fd.get(), SIZE));
  ASSERT_TRUE(read_pattern(fd.get(), 0, 1 << 20)) << proxy.log();

  // Stop reading; the target keeps sending until the windows and buffers are full.
  std::uint64_t peak = 0, last_sent = 0;
  auto last_change = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - last_change < 3s) {
    peak = std::max(peak, rss_kib(proxy.process().pid()));
    const auto sent = target_.bytes_sent();
    if (sent != last_sent) {
      last_sent = sent;
      last_change = std::chrono::steady_clock::now();
    }
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_LT(last_sent, SIZE / 4) << "nothing held the sender back";
  if (!SANITIZED) {
    EXPECT_LT(peak, 64u * 1024) << "proxy RSS peaked at " << peak << " KiB";
  }
  // Reading again resumes the stream where it stopped.
  EXPECT_TRUE(read_pattern(fd.get(), 1 << 20, 8 << 20));
  RecordProperty("stalled_proxy_rss_peak_kib", std::to_string(peak));
  RecordProperty("stalled_bytes_sent", std::to_string(last_sent));
  std::printf("stalled reader: proxy RSS peak %llu KiB, target sent %llu bytes before stalling\n",
              static_cast<unsigned long long>(peak), static_cast<unsigned long long>(last_sent));
}

// Waits until the target has stopped sending for `quiet`: every stalled stream is full.
void wait_until_target_quiet(const TargetServer& target, Proxy& proxy, std::uint64_t& rss_peak,
                             std::chrono::milliseconds quiet = 2s) {
  std::uint64_t last = target.bytes_sent();
  auto last_change = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - last_change < quiet) {
    rss_peak = std::max(rss_peak, rss_kib(proxy.process().pid()));
    std::this_thread::sleep_for(50ms);
    if (const auto now = target.bytes_sent(); now != last) {
      last = now;
      last_change = std::chrono::steady_clock::now();
    }
  }
}

// Seconds to download `size` bytes through a new tunnelled connection; nothing when it failed
// or took longer than 60 s.
std::optional<double> timed_download(std::uint16_t proxy_port, std::uint64_t size) {
  const auto start = std::chrono::steady_clock::now();
  auto fd = socks5_connect(proxy_port, TARGET_IP, 443);
  if (!fd || !request_bytes(fd.get(), size) || !read_pattern(fd.get(), 0, size)) return std::nullopt;
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (took > 60s) return std::nullopt;
  return took.count();
}

// Clients that stop reading while their targets keep sending hold their own streams' windows
// only: a download beside them on the same session still runs, and what the stalled streams
// hold stays within the session's limit (beyond it, the stream holding most is reset).
TEST_F(Robustness, StalledClientsDoNotFreezeTheSession) {
  constexpr std::uint64_t DOWNLOAD = 32ull << 20;
  for (const bool h2 : {false, true}) {
    SCOPED_TRACE(h2 ? "h2" : "h3");
    Node node({"--map", map()});
    auto args = proxy_args(node);
    if (h2) args.push_back("--use-h2");
    Proxy proxy(args);
    const auto alone = timed_download(proxy.port(), DOWNLOAD);
    ASSERT_TRUE(alone) << proxy.log();

    // Each stalled client reads its first MiB, then nothing more.
    auto stall = [&](std::vector<Fd>& into, int n) {
      for (int i = 0; i < n; ++i) {
        auto fd = socks5_connect(proxy.port(), TARGET_IP, 443);
        ASSERT_TRUE(fd);
        ASSERT_TRUE(request_bytes(fd.get(), 1ull << 30));
        ASSERT_TRUE(read_pattern(fd.get(), 0, 1 << 20)) << proxy.log();
        into.push_back(std::move(fd));
      }
    };
    std::vector<Fd> stalled;
    stall(stalled, 4);
    std::uint64_t peak = 0;
    wait_until_target_quiet(target_, proxy, peak);
    const auto beside = timed_download(proxy.port(), DOWNLOAD);
    EXPECT_TRUE(beside) << "the download beside 4 stalled clients did not finish\n" << proxy.log().substr(0, 20000);
    if (!SANITIZED) {
      EXPECT_LT(peak, 96u * 1024) << "proxy RSS peaked at " << peak << " KiB";
    }

    // Sixteen more: together they would hold more than the session's limit of 64 MiB (each
    // holds its stream window less what the kernel's socket buffers took), so the stream
    // holding most is reset; its client sees its connection end once it reads again.
    stall(stalled, 16);
    wait_until_target_quiet(target_, proxy, peak);
    EXPECT_NE(proxy.log().find("over the session's limit"), std::string::npos);
    if (!SANITIZED) {
      EXPECT_LT(peak, 160u * 1024) << "proxy RSS peaked at " << peak << " KiB";
    }
    EXPECT_TRUE(timed_download(proxy.port(), DOWNLOAD)) << "a download beside 20 stalled clients";
    std::printf("%s: 32 MiB alone %.2f s, beside 4 stalled clients %.2f s; proxy RSS peak %llu KiB\n", h2 ? "h2" : "h3",
                *alone, beside.value_or(-1), static_cast<unsigned long long>(peak));
  }
}

// A client that floods UDP through the session's HTTP/3 datagrams, without reading the answers,
// leaves a download on the same session to finish, keeps the proxy small, and its association
// still answers afterwards.
TEST_F(Robustness, UdpFloodBesideADownloadOnOneSession) {
  constexpr std::uint64_t DOWNLOAD = 32ull << 20;
  masque::testing::IoRuntime rt(1);
  masque::testing::UdpEcho echo(rt.executor());
  Node node({"--map", map(), "--map", "192.0.2.1:53=" + echo.addr()});
  Proxy proxy(proxy_args(node));
  ASSERT_TRUE(echo_works(proxy.port())) << proxy.log();
  const auto baseline = rss_kib(proxy.process().pid());

  masque::testing::SocksUdpClient flooder(proxy.port());
  const auto to = masque::testing::bytes({0, 0, 0, 1, 192, 0, 2, 1, 0, 53});
  const auto datagram = masque::testing::operator+(to, std::string(1100, 'f'));
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> sent{0};
  std::atomic<std::uint64_t> peak{baseline};
  std::thread flood([&] {
    while (!stop) {
      flooder.send(datagram);
      if (++sent % 256 == 0) peak = std::max<std::uint64_t>(peak, rss_kib(proxy.process().pid()));
    }
  });
  const auto beside = timed_download(proxy.port(), DOWNLOAD);
  stop = true;
  flood.join();
  EXPECT_TRUE(beside) << "the download beside the flood did not finish\n" << proxy.log().substr(0, 20000);
  EXPECT_FALSE(proxy.process().wait_exit(0ms)) << "the proxy went down";
  EXPECT_EQ(count_of(proxy.log(), "resetting session"), 0u);
  if (!SANITIZED) {
    EXPECT_LT(peak, baseline + 96u * 1024) << "proxy RSS peaked at " << peak << " KiB";
  }
  // The flood's own association still answers once its answers are read again.
  while (flooder.recv(500ms)) {
  }
  const auto mark = masque::testing::operator+(to, std::string("after the flood"));
  flooder.send(mark);
  const auto answer = flooder.recv();
  EXPECT_TRUE(answer && *answer == mark) << proxy.log().substr(0, 20000);
  std::printf("udp flood: %llu datagrams sent; 32 MiB beside it in %.2f s; proxy RSS %llu -> %llu KiB\n",
              static_cast<unsigned long long>(sent.load()), beside.value_or(-1),
              static_cast<unsigned long long>(baseline), static_cast<unsigned long long>(peak.load()));
}

// Minutes long: run by scripts/faults.sh. FAULTS_CP_DOWN_SECONDS shortens it (default 600).
TEST_F(Robustness, DISABLED_ControlPlaneDownWhileTheTunnelIsUp) {
  const char* env = std::getenv("FAULTS_CP_DOWN_SECONDS");
  const auto down = std::chrono::seconds(env ? std::atoi(env) : 600);
  Node node({"--map", map()});
  const nlohmann::json doc = {
      {"nodes", {{{"name", "n1"}, {"addr", node.addr()}, {"ca_pem", masque::testing::test_pki().ca_text()}}}}};
  ControlPlane cp(doc, "cp-token");
  // Refreshes every 5 s instead of every 6 hours.
  Proxy proxy({"--bootstrap-url", cp.url(), "--token", "cp-token", "--tunnel-all", "--refresh-every", "5",
               "--log-level", "debug"});
  auto held = socks5_connect(proxy.port(), TARGET_IP, 443);
  ASSERT_TRUE(held);
  ASSERT_TRUE(request_bytes(held.get(), 0));
  auto held_echo = [&] {
    char back[4];
    return send_all(held.get(), "ping", 4) && recv_all(held.get(), back, 4) && std::string_view(back, 4) == "ping";
  };
  ASSERT_TRUE(held_echo());
  ASSERT_TRUE(wait_for([&] { return proxy.log().find("bootstrap refreshed") != std::string::npos; }, 20s));

  cp.kill();
  const auto start = std::chrono::steady_clock::now();
  int held_failures = 0, new_failures = 0, rounds = 0;
  while (std::chrono::steady_clock::now() - start < down) {
    if (!held_echo()) ++held_failures;
    if (rounds++ % 10 == 0 && !echo_works(proxy.port())) ++new_failures;
    std::this_thread::sleep_for(1s);
  }
  const auto log = proxy.log();
  EXPECT_EQ(held_failures, 0);
  EXPECT_EQ(new_failures, 0);
  EXPECT_GE(count_of(log, "bootstrap refresh failed"), static_cast<std::size_t>(down / 5s) - 2) << log;
  EXPECT_EQ(count_of(log, "session dropped"), 0u) << log;
  EXPECT_EQ(count_of(log, "transport h"), 1u) << "the session was replaced:\n" << log;

  // Back again: the next refresh succeeds, and traffic never noticed.
  const auto refreshed = count_of(log, "bootstrap refreshed:");
  cp.restart();
  EXPECT_TRUE(wait_for([&] { return count_of(proxy.log(), "bootstrap refreshed:") > refreshed; }, 20s));
  EXPECT_TRUE(held_echo());
  EXPECT_TRUE(echo_works(proxy.port()));
  std::printf("control plane down %llds: %d held echoes, %zu failed refreshes\n", static_cast<long long>(down.count()),
              rounds, count_of(log, "bootstrap refresh failed"));
}

}  // namespace
}  // namespace masque::faults
