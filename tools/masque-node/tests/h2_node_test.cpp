// The HTTP/2 tunnel client against our masque-node: bytes through CONNECT streams with and
// without padding, the profile's SETTINGS as the node sees them, fault switches, bounded memory
// behind a stalled node, and many streams and flows on one session.
#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "masque/core/async.hpp"
#include "masque/core/fingerprint.hpp"
#include "masque/core/h2_client.hpp"
#include "masque/core/padding.hpp"
#include "masque/testing/io.hpp"
#include "masque/testing/peers.hpp"
#include "masque/testing/process.hpp"

namespace masque::core {
namespace {

using masque::testing::ChildProcess;
using masque::testing::IoRuntime;
using masque::testing::TempDir;
using masque::testing::test_pki;
using namespace std::chrono_literals;

SocketAddr loopback(std::uint16_t port) { return {asio::ip::make_address("127.0.0.1"), port}; }

// The masque-node this build made, HTTP/2 only.
class Node : public masque::testing::NodeProcess {
 public:
  explicit Node(std::vector<std::string> extra = {})
      : masque::testing::NodeProcess(OLVEX_MASQUE_NODE, {std::move(extra), masque::testing::NodeListen::H2Only}) {}
};

// Loopback TCP and UDP echo targets on the test's runtime.
class EchoTargets {
 public:
  // Port 0 lets the system pick free ports, which the tests read back through tcp_port() and
  // udp_port(). Both sockets are bound before the loops start, so a client can connect as soon as
  // the constructor returns.
  explicit EchoTargets(asio::any_io_executor ex)
      : acceptor_(ex, {asio::ip::make_address("127.0.0.1"), 0}), udp_(ex, {asio::ip::make_address("127.0.0.1"), 0}) {
    auto tcp_done = [](std::exception_ptr) {};
    asio::co_spawn(ex, accept_loop(), std::move(tcp_done));
    auto udp_done = [](std::exception_ptr) {};
    asio::co_spawn(ex, udp_loop(), std::move(udp_done));
  }
  ~EchoTargets() {
    // The loops use these sockets on their executor, so they are closed there as well. Closing
    // makes the pending accept and receive fail, which ends both loops.
    masque::testing::run_on(acceptor_.get_executor(), [this] {
      boost::system::error_code ec;
      acceptor_.close(ec);
      udp_.close(ec);
    });
  }
  std::uint16_t tcp_port() const { return acceptor_.local_endpoint().port(); }
  std::uint16_t udp_port() const { return udp_.local_endpoint().port(); }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(use_nothrow);
      if (ec) co_return;
      auto done = [](std::exception_ptr) {};
      // Each connection gets its own coroutine, so a slow stream does not hold up the accept loop
      // or the other echoes.
      asio::co_spawn(acceptor_.get_executor(), echo(std::move(sock)), std::move(done));
    }
  }
  // Being static and owning its socket, this coroutine does not depend on the EchoTargets object
  // and may outlast it.
  static asio::awaitable<void> echo(asio::ip::tcp::socket sock) {
    std::vector<std::uint8_t> buf(32 * 1024);
    for (;;) {
      auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), use_nothrow);
      if (ec) break;
      // The whole piece is written before the next read, which keeps the bytes in order. It also
      // means the echo stops reading while its peer does not take data back.
      auto [wec, w] = co_await asio::async_write(sock, asio::buffer(buf.data(), n), use_nothrow);
      if (wec) co_return;
    }
    boost::system::error_code ec;
    // After the client's end of data, only the sending side is shut down. That passes the end back
    // through the tunnel, where round_trip() waits for it.
    sock.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  }
  asio::awaitable<void> udp_loop() {
    // Larger than any UDP payload, so no datagram is cut short.
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      asio::ip::udp::endpoint from;
      auto [ec, n] = co_await udp_.async_receive_from(asio::buffer(buf), from, use_nothrow);
      // Closing the socket ends the loop; other receive errors are skipped so that one of them
      // does not stop the echo for later flows.
      if (ec == asio::error::operation_aborted || !udp_.is_open()) co_return;
      if (ec) continue;
      co_await udp_.async_send_to(asio::buffer(buf.data(), n), from, use_nothrow);
    }
  }

  asio::ip::tcp::acceptor acceptor_;
  asio::ip::udp::socket udp_;
};

std::shared_ptr<TunnelSession> connect(IoRuntime& rt, std::uint16_t port, bool alternate = false,
                                       std::optional<ProxyCredential> cred = std::nullopt) {
  auto tls = *tcp_client_tls(test_pki().ca_text(), alternate);
  auto client = make_h2_node_client(rt.executor(), loopback(port), "127.0.0.1", std::move(cred), tls, alternate);
  auto session = rt.run(client->connect());
  if (!session) throw std::runtime_error(session.error().display());
  return *session;
}

// Byte i is (i * 131 + seed * 7) % 251: seed 1 starts 7, 138, 18. The pattern repeats every 251
// bytes, and none of the chunk sizes used here is a multiple of that, so lost or swapped chunks
// change the result.
std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7) % 251);
  return s;
}

// Sends `data` in chunks, finishes, and reads everything back until the end of the stream.
asio::awaitable<std::string> round_trip(TunnelStream stream, std::string data, std::size_t chunk) {
  auto [tx, rx] = std::move(stream).split();
  auto writer = [&tx, &data, chunk]() -> asio::awaitable<void> {
    // substr() clamps the last piece: 3 MiB + 17 bytes in chunks of 16384 make 192 full sends and
    // one of 17 bytes.
    for (std::size_t off = 0; off < data.size(); off += chunk) {
      auto r = co_await tx->send(Bytes::copy(std::string_view(data).substr(off, chunk)));
      if (!r) throw std::runtime_error(r.error().display());
    }
    // The half-close is what makes the echo target end its own direction; without it the read loop
    // below would never see the end.
    auto f = co_await tx->finish();
    if (!f) throw std::runtime_error(f.error().display());
  };
  // Writing runs beside reading. If everything were sent first, the echoed data could fill the
  // windows and buffers on the way back and both sides would wait for each other.
  auto task = Task::spawn(co_await asio::this_coro::executor, writer);
  std::string got;
  for (;;) {
    auto r = co_await rx->recv();
    if (!r) throw std::runtime_error(r.error().display());
    // An empty optional is the clean end of the stream, while a failed result is an error and
    // throws.
    if (!*r) break;
    got += (*r)->as_string_view();
  }
  co_await task.join();
  co_return got;
}

TEST(H2Node, TcpBytesBothWaysWithAndWithoutPadding) {
  IoRuntime rt;
  EchoTargets targets(rt.executor());
  for (std::size_t padding : {0u, 1300u}) {
    SCOPED_TRACE(padding);
    // The node's --padding and the client's pad_stream() below must use the same value. With 0 the
    // stream stays unwrapped.
    Node node({"--padding", std::to_string(padding), "--user", "user", "--password", "secret"});
    auto session = connect(rt, node.port(), false, ProxyCredential{"user", "secret"});
    const auto data = pattern(3 * 1024 * 1024 + 17, static_cast<unsigned>(padding));
    auto body = [&]() -> asio::awaitable<std::string> {
      auto stream = co_await session->open_stream(TargetAddr(loopback(targets.tcp_port())));
      if (!stream) throw std::runtime_error(stream.error().display());
      auto s = padding ? pad_stream(std::move(*stream), padding) : std::move(*stream);
      co_return co_await round_trip(std::move(s), data, 16384);
    };
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings of 3 MiB on a
    // mismatch.
    EXPECT_TRUE(rt.run(body()) == data);
  }
}

// Many padded streams on one connection, written in pieces that split frames: every frame
// completed while the node was busy must still reach the target.
TEST(H2Node, ConcurrentPaddedUploadsAllArrive) {
  IoRuntime rt;
  EchoTargets targets(rt.executor());
  constexpr std::size_t padding = 1300;
  Node node({"--padding", std::to_string(padding)});
  auto session = connect(rt, node.port());
  auto body = [&]() -> asio::awaitable<int> {
    const auto ex = co_await asio::this_coro::executor;
    std::vector<Task> tasks;
    // Sized before any task starts, as the tasks hold references to both vectors and write to
    // their own elements.
    std::vector<std::string> sent(8), got(8);
    for (unsigned i = 0; i < sent.size(); ++i) {
      // Lengths run from 1 MiB to 1 MiB + 21 and the seeds differ, so data that ends up on another
      // stream cannot compare equal.
      sent[i] = pattern(1024 * 1024 + 3 * i, i);
      auto stream = co_await session->open_stream(TargetAddr(loopback(targets.tcp_port())));
      if (!stream) throw std::runtime_error(stream.error().display());
      // The padded stream is moved into the lambda, which is why it is mutable; i is captured by
      // value because the loop moves on while the task runs.
      auto one = [s = pad_stream(std::move(*stream), padding), &sent, &got, i]() mutable -> asio::awaitable<void> {
        got[i] = co_await round_trip(std::move(s), sent[i], 1000);
      };
      tasks.push_back(Task::spawn(ex, std::move(one)));
    }
    int same = 0;
    for (unsigned i = 0; i < tasks.size(); ++i) {
      // got[i] is complete only after its task has been joined, so the comparison has to follow.
      co_await tasks[i].join();
      same += got[i] == sent[i];
    }
    co_return same;
  };
  EXPECT_EQ(rt.run(body()), 8);
}

TEST(H2Node, NodeSeesTheProfileSettingsAndConnectionWindow) {
  IoRuntime rt;
  for (bool alternate : {false, true}) {
    SCOPED_TRACE(alternate);
    TempDir dir;
    const auto log = dir / "settings.json";
    Node node({"--h2-settings-log", log.string()});
    auto session = connect(rt, node.port(), alternate);
    nlohmann::json seen;
    masque::testing::wait_until([&] {
      std::ifstream f(log);
      // Parsing without exceptions gives a discarded value while the file is missing or half
      // written, so the loop simply tries again. Both keys are awaited because the settings alone
      // do not show the connection window.
      seen = nlohmann::json::parse(f, nullptr, false);
      return !seen.is_discarded() && seen.contains("settings") && seen.contains("connection_window_update");
    });
    // Waiting may end without success, so the keys are checked again before they are used.
    ASSERT_TRUE(seen.contains("settings") && seen.contains("connection_window_update")) << seen.dump();
    const auto& p = profile_h2_settings(alternate);
    // Arrays compare element by element, so this also checks the order in which the client sent
    // its settings. Values the profile leaves unset must be absent from the log.
    nlohmann::json want = nlohmann::json::array();
    if (p.max_concurrent_streams) want.push_back({{"id", 3}, {"value", *p.max_concurrent_streams}});
    want.push_back({{"id", 4}, {"value", p.initial_window_size}});
    if (p.max_frame_size) want.push_back({{"id", 5}, {"value", *p.max_frame_size}});
    if (p.max_header_list_size) want.push_back({{"id", 6}, {"value", *p.max_header_list_size}});
    EXPECT_EQ(seen["settings"], want);
    // An HTTP/2 connection window starts at 65535 and grows only by WINDOW_UPDATE, so the
    // increment is the remainder: a window of 1048576 would need 983041.
    EXPECT_EQ(seen["connection_window_update"].get<std::uint32_t>() + 65535, p.connection_window);
  }
}

TEST(H2Node, RefusalsMapToTheirErrors) {
  IoRuntime rt;
  // `udp` selects open_udp() over open_stream(), and `error` is the complete text expected from
  // that call.
  struct Case {
    std::vector<std::string> flags;
    std::optional<ProxyCredential> cred;
    bool udp;
    std::string error;
  } cases[] = {
      {{"--udp-status", "404"}, std::nullopt, true, "proxy returned unexpected status: 404"},
      {{"--h2-status", "403"}, std::nullopt, false, "proxy returned unexpected status: 403"},
      {{"--user", "user", "--password", "secret"},
       ProxyCredential{"user", "wrong"},
       false,
       "proxy returned unexpected status: 407"},
      {{"--user", "user", "--password", "secret"}, std::nullopt, true, "proxy returned unexpected status: 407"},
      {{"--h2-no-extended-connect"}, std::nullopt, true, "h2 send_request: the node has not enabled extended CONNECT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    Node node(c.flags);
    // The session itself must open in every case, even with a wrong password, since connect()
    // throws otherwise. The refusal has to come from the single request.
    auto session = connect(rt, node.port(), false, c.cred);
    auto body = [&]() -> asio::awaitable<std::string> {
      if (c.udp) {
        auto r = co_await session->open_udp("127.0.0.1:443", "127.0.0.1", 9);
        co_return r ? "" : r.error().display();
      }
      auto r = co_await session->open_stream(TargetAddr(loopback(9)));
      // Success returns an empty string, which matches none of the expected texts, so a request
      // that is wrongly accepted fails the test.
      co_return r ? "" : r.error().display();
    };
    EXPECT_EQ(rt.run(body()), c.error);
  }
}

// The second field of statm is the resident size in pages. The node is a separate process, so the
// figure covers the client and the test but not the node.
long rss_bytes() {
  std::ifstream f("/proc/self/statm");
  long size = 0, resident = 0;
  f >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// The node never reads the stream: the sender must stop after the node's window plus a bounded
// queue, and the client's memory must not follow the 256 MiB it tries to send.
TEST(H2Node, StalledNodeKeepsClientMemoryBounded) {
  IoRuntime rt;
  EchoTargets targets(rt.executor());
  Node node({"--h2-stall-reads"});
  auto session = connect(rt, node.port());
  // Only the sending half is kept. The lambda lives until the end of this full expression, so its
  // captures stay valid while run() waits for the coroutine.
  auto stream = rt.run([&]() -> asio::awaitable<std::shared_ptr<TunnelSendHalf>> {
    auto s = co_await session->open_stream(TargetAddr(loopback(targets.tcp_port())));
    if (!s) throw std::runtime_error(s.error().display());
    co_return std::shared_ptr<TunnelSendHalf>(std::move(*s).split().first);
  }());
  constexpr std::size_t TOTAL = 256u << 20;
  constexpr std::size_t CHUNK = 64 * 1024;
  // Atomic because the sender updates it on the runtime while the test body polls it.
  std::atomic<std::size_t> accepted{0};
  const long rss_before = rss_bytes();
  auto sender = [&]() -> asio::awaitable<void> {
    const std::string chunk(CHUNK, 'x');
    while (accepted < TOTAL) {
      auto r = co_await stream->send(Bytes::copy(chunk));
      if (!r) co_return;
      // Counted only once send() has taken the chunk, so a chunk that is still waiting is not
      // included.
      accepted += CHUNK;
    }
  };
  auto task = Task::spawn(rt.executor(), sender);
  // The node's stream window is 8 MiB: wait until the sender has filled it, then check that it
  // stays blocked.
  masque::testing::wait_until([&] { return accepted >= (8u << 20); }, 20s);
  // A value means the sender finished or failed within the second; a timeout means it is still
  // waiting in send(), which is the expected outcome.
  auto joined = rt.run([&]() -> asio::awaitable<bool> {
    auto r = co_await with_timeout(1s, task.join());
    co_return r.has_value();
  }());
  EXPECT_FALSE(joined) << "the sender was never held back";
  const long growth = rss_bytes() - rss_before;
  // 8 MiB of window plus 512 KiB of queue is 8912896 bytes, or 136 chunks of 64 KiB.
  EXPECT_LE(accepted.load(), (8u << 20) + (512u << 10)) << "bytes accepted beyond window and queue";
  // The limit of 64 MiB leaves room for allocator and runtime noise, yet is far below the 256 MiB
  // offered.
  EXPECT_LT(growth, 64l << 20) << "client memory grew by " << growth;
  RecordProperty("accepted_bytes", std::to_string(accepted.load()));
  RecordProperty("rss_growth_bytes", std::to_string(growth));
  // The sender refers to locals of this test, so it is stopped and joined before they go out of
  // scope.
  task.abort();
  rt.run(task.join());
}

TEST(H2Node, ManyStreamsAndFlowsShareOneSession) {
  IoRuntime rt(2);
  EchoTargets targets(rt.executor());
  Node node;
  auto session = connect(rt, node.port());
  // Tasks add to this only after full success; one that fails returns quietly and shows up as a
  // lower total.
  std::atomic<int> ok{0};
  std::vector<Task> tasks;
  for (unsigned i = 0; i < 64; ++i) {
    auto one = [&, i]() -> asio::awaitable<void> {
      auto stream = co_await session->open_stream(TargetAddr(loopback(targets.tcp_port())));
      if (!stream) co_return;
      // Every stream has its own seed and length (102400 to 102463 bytes), so mixed-up streams are
      // noticed.
      const auto data = pattern(100 * 1024 + i, i);
      if (co_await round_trip(std::move(*stream), data, 8192) == data) ++ok;
    };
    tasks.push_back(Task::spawn(rt.executor(), one));
  }
  for (unsigned i = 0; i < 16; ++i) {
    auto one = [&, i]() -> asio::awaitable<void> {
      auto flow = co_await session->open_udp("127.0.0.1:443", "127.0.0.1", targets.udp_port());
      if (!flow) co_return;
      // Payloads grow from 100 to 1050 bytes. Each echo is awaited before the next send, so a flow
      // has one datagram on its way at a time and order needs no handling.
      for (unsigned k = 0; k < 20; ++k) {
        const auto payload = pattern(100 + k * 50, i * 100 + k);
        if (!co_await (*flow)->send(Bytes::copy(payload))) co_return;
        auto got = co_await (*flow)->recv();
        if (!got || !*got || (*got)->as_string_view() != payload) co_return;
      }
      ++ok;
    };
    tasks.push_back(Task::spawn(rt.executor(), one));
  }
  rt.run([&]() -> asio::awaitable<void> {
    for (auto& t : tasks) co_await t.join();
  }());
  // 64 streams plus 16 flows.
  EXPECT_EQ(ok.load(), 80);
}

// Targets written as an address are dialled without the resolver, names through it.
TEST(H2Node, DialsAddressesAndNames) {
  IoRuntime rt;
  EchoTargets targets(rt.executor());
  Node node;
  auto session = connect(rt, node.port());
  const auto tcp = targets.tcp_port(), udp = targets.udp_port();
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    auto body = [&]() -> asio::awaitable<std::pair<bool, bool>> {
      bool stream_ok = false, flow_ok = false;
      if (auto stream = co_await session->open_stream(TargetAddr(host, tcp))) {
        stream_ok = co_await round_trip(std::move(*stream), "over tcp", 8192) == "over tcp";
      }
      if (auto flow = co_await session->open_udp("127.0.0.1:443", host, udp)) {
        if (co_await (*flow)->send(Bytes::copy(std::string_view("over udp")))) {
          auto got = co_await with_timeout(2s, (*flow)->recv());
          flow_ok = got && *got && **got && (**got)->as_string_view() == "over udp";
        }
      }
      co_return std::pair{stream_ok, flow_ok};
    };
    EXPECT_EQ(rt.run(body()), std::pair(true, true));
  }
}

}  // namespace
}  // namespace masque::core

namespace masque::core {
namespace {

// A CONNECT in the four-field form (:scheme and :path present, no :protocol) is a plain tunnel
// to :authority, sent here by an independent python3-h2 client.
TEST(H2Node, AcceptsTheFourFieldConnectForm) {
  IoRuntime rt;
  EchoTargets targets(rt.executor());
  Node node;
  // The script gets the node's port, the CA file and the echo target as host:port, the form
  // :authority takes.
  ChildProcess client("/usr/bin/python3",
                      {OLVEX_FOUR_FIELD_CLIENT, std::to_string(node.port()), test_pki().ca_pem.string(),
                       fmt::format("127.0.0.1:{}", targets.tcp_port())});
  auto line = client.wait_line("");
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "echo ok");
}

}  // namespace
}  // namespace masque::core

namespace masque::core {
namespace {

// A fleet node has one address: HTTP/3 and HTTP/2 asked for port 0 on the same address share
// one port number, and the HTTP/2 side answers there.
TEST(H2Node, SharesItsPortWithHttp3) {
  // Started directly rather than through Node, which is HTTP/2 only, because this case needs both
  // listeners in one process.
  ChildProcess node(OLVEX_MASQUE_NODE, {"--h3-listen", "127.0.0.1:0", "--h2-listen", "127.0.0.1:0", "--cert",
                                        test_pki().node_pem.string(), "--key", test_pki().node_key.string()});
  // The waits follow the order in which the node announces its listeners: h3 first, then the h2
  // server paired with it.
  const auto h3 = node.wait_listening("h3");
  const auto h2 = node.wait_listening("h2");
  ASSERT_TRUE(h3 && h2);
  EXPECT_EQ(*h3, *h2);
  IoRuntime rt;
  // Equal numbers alone would not show that TCP answers there, so a real session is opened on the
  // shared port.
  EXPECT_EQ(connect(rt, *h2)->transport(), Transport::H2);
}

}  // namespace
}  // namespace masque::core
