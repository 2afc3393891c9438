// The SOCKS5 front door on loopback: wire exchanges and their log lines, a silent client, curl as
// the client, and the handshake over a stream that fails at every operation.
#include "masque/engine/socks5.hpp"

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include "masque/core/async.hpp"
#include "masque/core/workers.hpp"
#include "masque/engine/proxy.hpp"
#include "masque/testing/files.hpp"
#include "masque/testing/io.hpp"
#include "masque/testing/process.hpp"

namespace masque::engine {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using core::SocketAddr;
using core::TargetAddr;
using V = std::vector<std::uint8_t>;

// Joins byte strings, so that a test message reads in wire order: greeting, then request.
V operator+(V a, const V& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
V text(std::string_view s) { return V(s.begin(), s.end()); }

const V GREETING{0x05, 0x01, 0x00};
const V METHOD_OK{0x05, 0x00};
const V REPLY_OK{0x05, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
const V REPLY_UNSUPPORTED{0x05, 0x07, 0x00, 0x01, 0, 0, 0, 0, 0, 0};

// address brings its own type byte in front. cmd is 1 for CONNECT, 2 for BIND and 3 for UDP
// ASSOCIATE; the port goes out high byte first, so 443 becomes 01 BB.
V request(std::uint8_t cmd, V address, std::uint16_t port) {
  return V{0x05, cmd, 0x00} + address + V{static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)};
}
// The length is one byte, so host can have at most 255 bytes. Nothing ends the name on the wire.
V domain(std::string_view host) { return V{0x03, static_cast<std::uint8_t>(host.size())} + text(host); }
const V IPV4_1234{0x01, 1, 2, 3, 4};

// A front door without a data path: after a CONNECT it ends the stream towards the client and
// drops what the client still sends until it closes (so the client sees a clean end of stream,
// not a reset); a UDP ASSOCIATE is closed without a reply.
class CloseAfterRequest : public SocksHandler {
 public:
  asio::awaitable<void> on_connect(tcp::socket client, SocketAddr peer, TargetAddr) override {
    core::SystemError ignored;
    client.shutdown(tcp::socket::shutdown_send, ignored);
    std::array<std::uint8_t, 4096> sink;
    for (;;) {
      auto [ec, n] = co_await client.async_read_some(asio::buffer(sink), core::use_nothrow);
      if (ec) co_return;
      after_request(peer, std::span<const std::uint8_t>(sink.data(), n));
    }
  }
  asio::awaitable<void> on_udp_associate(tcp::socket, SocketAddr) override { co_return; }

 protected:
  // What the client sent after a CONNECT request.
  virtual void after_request(SocketAddr, std::span<const std::uint8_t>) {}
};

// Records each request that completes the handshake, then closes as above.
class RecordingHandler final : public CloseAfterRequest {
 public:
  struct Seen {
    std::uint16_t peer_port;
    std::optional<TargetAddr> target;  // std::nullopt: UDP ASSOCIATE
    V after_request;
    std::thread::id thread = std::this_thread::get_id();  // the one that served the request
  };
  asio::awaitable<void> on_connect(tcp::socket client, SocketAddr peer, TargetAddr target) override {
    record({peer.port(), target, {}});
    co_await CloseAfterRequest::on_connect(std::move(client), peer, std::move(target));
  }
  asio::awaitable<void> on_udp_associate(tcp::socket client, SocketAddr peer) override {
    record({peer.port(), std::nullopt, {}});
    co_await CloseAfterRequest::on_udp_associate(std::move(client), peer);
  }
  std::optional<Seen> find(std::uint16_t peer_port) {
    std::lock_guard lk(mu_);
    for (const auto& s : seen_)
      if (s.peer_port == peer_port) return s;
    return std::nullopt;
  }
  // The worker named to take new connections, as a tunnel's home is.
  void name_acceptor(asio::any_io_executor ex) {
    std::lock_guard lk(mu_);
    acceptor_ = std::move(ex);
  }
  asio::any_io_executor acceptor() override {
    std::lock_guard lk(mu_);
    return acceptor_;
  }

 private:
  void record(Seen s) {
    std::lock_guard lk(mu_);
    seen_.push_back(std::move(s));
  }
  void after_request(SocketAddr peer, std::span<const std::uint8_t> bytes) override {
    std::lock_guard lk(mu_);
    for (auto& s : seen_)
      if (s.peer_port == peer.port()) s.after_request.insert(s.after_request.end(), bytes.begin(), bytes.end());
  }
  std::mutex mu_;
  std::vector<Seen> seen_;
  asio::any_io_executor acceptor_;
};

struct Exchange {
  std::uint16_t client_port = 0;
  V received;
};

class SocksServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system choose a free port. It has to be read before the acceptor is moved
    // into the server.
    tcp::acceptor acceptor(rt.ctx(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    port = acceptor.local_endpoint().port();
    serve = core::Task::spawn(rt.executor(), serve_socks(std::move(acceptor), handler));
  }
  void TearDown() override {
    // The join after the abort waits for the server task while the runtime and the handler still
    // exist.
    serve.abort();
    rt.run(serve.join());
  }

  // Connects, sends `bytes` (in pieces that start at `cuts`, a few milliseconds apart), ends the
  // sending direction, and reads until the server closes.
  asio::awaitable<Exchange> exchange(V bytes, std::vector<std::size_t> cuts = {}) {
    tcp::socket s(co_await asio::this_coro::executor);
    co_await s.async_connect({asio::ip::address_v4::loopback(), port}, asio::use_awaitable);
    s.set_option(tcp::no_delay(true));
    Exchange ex{s.local_endpoint().port(), {}};
    asio::steady_timer pause(s.get_executor());
    std::size_t from = 0;
    cuts.push_back(bytes.size());
    for (const auto to : cuts) {
      if (from > 0) {
        pause.expires_after(3ms);
        co_await pause.async_wait(asio::use_awaitable);
      }
      co_await asio::async_write(s, asio::buffer(bytes.data() + from, to - from), asio::use_awaitable);
      from = to;
    }
    s.shutdown(tcp::socket::shutdown_send);
    std::array<std::uint8_t, 256> buf;
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), core::use_nothrow);
      if (ec) break;
      ex.received.insert(ex.received.end(), buf.begin(), buf.begin() + n);
    }
    co_return ex;
  }

  std::string handshake_line(std::uint16_t client_port, std::string_view error) {
    return fmt::format("socks5 handshake from 127.0.0.1:{} failed: {}", client_port, error);
  }
  std::vector<testing::CaptureSink::Line> lines_about(std::uint16_t client_port) {
    std::vector<testing::CaptureSink::Line> out;
    const auto peer = fmt::format("127.0.0.1:{} ", client_port);
    for (auto& l : log->lines())
      if (l.message.find(peer) != std::string::npos) out.push_back(l);
    return out;
  }

  // Debug level, because failed handshakes are logged there. Declared before rt, so it is
  // destroyed after it, when the runtime's work is over.
  testing::LogCapture log{"debug"};
  testing::IoRuntime rt{2};
  std::shared_ptr<RecordingHandler> handler = std::make_shared<RecordingHandler>();
  std::uint16_t port = 0;
  core::Task serve;
};

// send is the client's whole input; the server meets the end of the stream after it. A failed
// handshake must leave one log line and no handler call, a good one a handler call and no line.
TEST_F(SocksServerTest, WireExchanges) {
  // Bytes that are not valid UTF-8 are replaced, not refused: FF and the cut-off sequence C3 each
  // become U+FFFD.
  const std::string bad_utf8_host = "f\xEF\xBF\xBDo\xEF\xBF\xBD";  // f, U+FFFD, o, U+FFFD
  const struct {
    const char* name;
    V send;
    V reply;
    std::optional<std::string> error;   // the handshake error of the DEBUG line
    std::optional<std::string> target;  // display of the CONNECT target
    // Set when the handler must see a UDP ASSOCIATE. The success reply is left to the handler
    // there, so only the method answer arrives in this test.
    bool udp = false;
    bool host_name = false;
  } cases[] = {
      {"connect ipv4", GREETING + request(1, IPV4_1234, 80), METHOD_OK + REPLY_OK, {}, "1.2.3.4:80", false, false},
      {"connect domain, methods 02 00",
       V{5, 2, 2, 0} + request(1, domain("example.test"), 443),
       METHOD_OK + REPLY_OK,
       {},
       "example.test:443",
       false,
       true},
      {"connect ipv6",
       GREETING + request(1, V{0x04, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 8443),
       METHOD_OK + REPLY_OK,
       {},
       "[2001:db8::1]:8443",
       false,
       false},
      {"domain that spells an address stays a host name",
       GREETING + request(1, domain("1.2.3.4"), 443),
       METHOD_OK + REPLY_OK,
       {},
       "1.2.3.4:443",
       false,
       true},
      {"invalid utf-8 domain",
       GREETING + request(1, V{0x03, 4, 'f', 0xFF, 'o', 0xC3}, 80),
       METHOD_OK + REPLY_OK,
       {},
       bad_utf8_host + ":80",
       false,
       true},
      {"udp associate", GREETING + request(3, IPV4_1234, 0), METHOD_OK, {}, {}, true, false},
      {"bind",
       GREETING + request(2, IPV4_1234, 80),
       METHOD_OK + REPLY_UNSUPPORTED,
       "socks5: unsupported command",
       {},
       false,
       false},
      {"command ff",
       GREETING + request(0xFF, domain("a"), 1),
       METHOD_OK + REPLY_UNSUPPORTED,
       "socks5: unsupported command",
       {},
       false,
       false},
      {"socks4", V{0x04}, {}, "not socks5 (version 0x4)", {}, false, false},
      {"tls client", V{0x16}, {}, "not socks5 (version 0x16)", {}, false, false},
      {"no methods", V{0x05, 0x00}, {}, "socks5: no auth methods offered", {}, false, false},
      {"auth required", V{0x05, 0x01, 0x02}, V{0x05, 0xFF}, "socks5: client requires auth", {}, false, false},
      {"auth required, two methods",
       V{0x05, 0x02, 0x02, 0x01},
       V{0x05, 0xFF},
       "socks5: client requires auth",
       {},
       false,
       false},
      {"bad request version", GREETING + V{0x04}, METHOD_OK, "socks5: bad request version", {}, false, false},
      {"unknown address type",
       GREETING + V{0x05, 0x01, 0x00, 0x05},
       METHOD_OK,
       "socks5: unknown address type 0x5",
       {},
       false,
       false},
      {"address type 0",
       GREETING + V{0x05, 0x01, 0x00, 0x00},
       METHOD_OK,
       "socks5: unknown address type 0x0",
       {},
       false,
       false},
      {"empty domain", GREETING + V{0x05, 0x01, 0x00, 0x03, 0x00}, METHOD_OK, "socks5: empty domain", {}, false, false},
      {"nothing sent", {}, {}, "io error: End of file", {}, false, false},
      {"closed inside the method list", V{0x05, 0x02, 0x00}, {}, "io error: End of file", {}, false, false},
      {"closed after the greeting", GREETING, METHOD_OK, "io error: End of file", {}, false, false},
      {"closed inside the domain",
       GREETING + V{0x05, 0x01, 0x00, 0x03, 0x05, 'a', 'b'},
       METHOD_OK,
       "io error: End of file",
       {},
       false,
       false},
      {"closed inside the port",
       GREETING + V{0x05, 0x01, 0x00, 0x01, 1, 2, 3, 4, 0x00},
       METHOD_OK,
       "io error: End of file",
       {},
       false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto ex = rt.run(exchange(c.send), 10s);
    EXPECT_EQ(ex.received, c.reply);
    // Read without waiting: the server has to log a failure before it closes the connection whose
    // end exchange() waits for.
    const auto lines = lines_about(ex.client_port);
    const auto seen = handler->find(ex.client_port);
    if (c.error) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].level, spdlog::level::debug);
      EXPECT_EQ(lines[0].target, "masque_engine");
      EXPECT_EQ(lines[0].message, handshake_line(ex.client_port, *c.error));
      EXPECT_FALSE(seen);
      continue;
    }
    EXPECT_TRUE(lines.empty());
    ASSERT_TRUE(seen);
    if (c.udp) {
      EXPECT_FALSE(seen->target);
      continue;
    }
    ASSERT_TRUE(seen->target);
    EXPECT_EQ(seen->target->display(), *c.target);
    EXPECT_EQ(seen->target->is_socket_addr(), !c.host_name);
  }
}

// The handshake arrives in pieces, cut inside fields and between them, with the client's first
// bytes right behind the request: the same request comes out, and none of those bytes is lost.
TEST_F(SocksServerTest, HandshakeInPiecesKeepsTheBytesAfterIt) {
  const V whole = GREETING + request(1, domain("example.test"), 443) + text("hello");
  std::vector<std::size_t> every_byte;
  for (std::size_t i = 1; i < whole.size(); ++i) every_byte.push_back(i);
  const struct {
    const char* name;
    std::vector<std::size_t> cuts;  // offsets where a new write starts
  } cases[] = {
      {"at once", {}},
      {"inside the greeting and the domain and the port, and before the data", {1, 3, 10, 21, 22}},
      {"byte by byte", every_byte},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto ex = rt.run(exchange(whole, c.cuts), 10s);
    EXPECT_EQ(ex.received, METHOD_OK + REPLY_OK);
    const auto seen = handler->find(ex.client_port);
    ASSERT_TRUE(seen);
    ASSERT_TRUE(seen->target);
    EXPECT_EQ(seen->target->display(), "example.test:443");
    // The handler ends its side before it reads what followed the request.
    EXPECT_TRUE(testing::wait_until([&] { return handler->find(ex.client_port)->after_request.size() >= 5; }));
    EXPECT_EQ(handler->find(ex.client_port)->after_request, text("hello"));
  }
}

// A client that connects and says nothing holds only its own task.
TEST_F(SocksServerTest, SilentClientDoesNotBlockOthers) {
  // run() blocks until the coroutine is done, so the lambda and its captured this live that long.
  // The returned socket keeps the connection open.
  auto silent = rt.run([this]() -> asio::awaitable<tcp::socket> {
    tcp::socket s(co_await asio::this_coro::executor);
    co_await s.async_connect({asio::ip::address_v4::loopback(), port}, asio::use_awaitable);
    // One byte leaves the server inside the greeting, waiting for the method count.
    const std::array<std::uint8_t, 1> version{0x05};
    co_await asio::async_write(s, asio::buffer(version), asio::use_awaitable);
    co_return s;
  }());
  const auto silent_port = silent.local_endpoint().port();
  for (int i = 0; i < 5; ++i) {
    const auto ex = rt.run(exchange(GREETING + request(1, domain("example.test"), 443)), 10s);
    EXPECT_EQ(ex.received, METHOD_OK + REPLY_OK);
  }
  EXPECT_TRUE(lines_about(silent_port).empty());
  silent.close();
  const auto want = handshake_line(silent_port, "io error: End of file");
  EXPECT_TRUE(masque::testing::wait_until([&] { return log->contains(spdlog::level::debug, want); }));
}

// On a pool of workers every worker takes part in serving connections, and aborting the accept
// task closes the port: no worker keeps accepting on its own.
TEST(SocksAcceptLoops, EveryWorkerServesAndAbortClosesThePort) {
  core::Workers pool(4);
  tcp::acceptor acceptor(pool.executor(0), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const tcp::endpoint at = acceptor.local_endpoint();
  auto handler = std::make_shared<RecordingHandler>();
  auto serve = core::Task::spawn(pool.executor(0), serve_socks(std::move(acceptor), handler));
  asio::io_context io;
  // Connections one after another until every worker has served one. The workers take them in
  // turn, so a handful would do; the bound leaves room for a worker that starts its loop late on
  // a loaded machine, and ends the test when one never serves at all.
  std::set<std::thread::id> threads;
  for (int i = 0; i < 400 && threads.size() < pool.size(); ++i) {
    tcp::socket s(io);
    s.connect(at);
    const auto hello = GREETING + request(1, IPV4_1234, 80);
    asio::write(s, asio::buffer(hello));
    V got(METHOD_OK.size() + REPLY_OK.size());
    asio::read(s, asio::buffer(got));
    ASSERT_EQ(got, METHOD_OK + REPLY_OK);
    const auto port = s.local_endpoint().port();
    ASSERT_TRUE(testing::wait_until([&] { return handler->find(port).has_value(); }));
    threads.insert(handler->find(port)->thread);
  }
  EXPECT_EQ(threads.size(), pool.size());

  serve.abort();
  EXPECT_TRUE(testing::wait_until([&] {
    tcp::socket s(io);
    core::SystemError ec;
    s.connect(at, ec);
    return ec == asio::error::connection_refused;
  })) << "the port still takes connections after the accept task was aborted";
}

// While the handler names a worker, that worker alone serves new connections; naming another
// moves them there, and no connection is left waiting on the way (every loop may hold one
// accept that it started before the name changed, and still serves it).
TEST(SocksAcceptLoops, TheNamedWorkerAloneServesAndTheNameCanMove) {
  core::Workers pool(4);
  tcp::acceptor acceptor(pool.executor(0), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const tcp::endpoint at = acceptor.local_endpoint();
  auto handler = std::make_shared<RecordingHandler>();
  auto serve = core::Task::spawn(pool.executor(0), serve_socks(std::move(acceptor), handler));
  const auto thread_of = [&](std::size_t i) {
    std::promise<std::thread::id> id;
    asio::post(pool.executor(i), [&] { id.set_value(std::this_thread::get_id()); });
    return id.get_future().get();
  };
  asio::io_context io;
  // The thread that served one new connection.
  const auto serve_one = [&]() -> std::thread::id {
    tcp::socket s(io);
    s.connect(at);
    const timeval limit{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const auto hello = GREETING + request(1, IPV4_1234, 80);
    asio::write(s, asio::buffer(hello));
    V got(METHOD_OK.size() + REPLY_OK.size());
    core::SystemError ec;
    asio::read(s, asio::buffer(got), ec);
    EXPECT_FALSE(ec) << "a connection got no answer: " << ec.message();
    EXPECT_EQ(got, METHOD_OK + REPLY_OK);
    const auto port = s.local_endpoint().port();
    EXPECT_TRUE(testing::wait_until([&] { return handler->find(port).has_value(); }));
    const auto seen = handler->find(port);
    return seen ? seen->thread : std::thread::id{};
  };
  for (const std::size_t named : {2, 1, 3}) {
    SCOPED_TRACE(named);
    handler->name_acceptor(pool.executor(named));
    const auto want = thread_of(named);
    // The loops that were accepting before take one connection each, then wait.
    for (std::size_t i = 0; i < pool.size(); ++i) serve_one();
    for (int i = 0; i < 10; ++i) EXPECT_EQ(serve_one(), want);
  }
  // Without a name every worker takes its turn again.
  handler->name_acceptor({});
  std::set<std::thread::id> threads;
  for (int i = 0; i < 400 && threads.size() < pool.size(); ++i) threads.insert(serve_one());
  EXPECT_EQ(threads.size(), pool.size());
  serve.abort();
}

// curl as the SOCKS5 client: it gets the success reply, then an empty reply (exit 52).
TEST_F(SocksServerTest, CurlGetsTheSuccessReply) {
  // With --socks5-hostname curl sends the name to the proxy; with --socks5 it sends an address.
  const struct {
    const char* option;
    const char* url;
    const char* target;
    bool host_name;
  } cases[] = {
      {"--socks5-hostname", "http://example.test/", "example.test:80", true},
      {"--socks5", "http://192.0.2.10:8080/", "192.0.2.10:8080", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    testing::TempDir dir;
    testing::ChildProcess curl(OLVEX_CURL,
                               {"-sS", "--max-time", "20", c.option, fmt::format("127.0.0.1:{}", port), "-o",
                                "/dev/null", "-w", "%{local_port}\n", c.url},
                               {}, dir / "stderr");
    const auto code = curl.wait_exit(30s);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 52) << testing::read_file(dir / "stderr");  // empty reply from server
    const auto local_port = curl.wait_line("", 10s);             // stdout may still be in the pipe
    ASSERT_TRUE(local_port);
    const auto seen = handler->find(static_cast<std::uint16_t>(std::stoul(*local_port)));
    ASSERT_TRUE(seen);
    ASSERT_TRUE(seen->target);
    EXPECT_EQ(seen->target->display(), c.target);
    EXPECT_EQ(seen->target->is_socket_addr(), !c.host_name);
  }
}

// A stream that reads and writes at most one byte per operation and fails operation number
// `fail_at` with a connection reset: every field must be read exactly, however it arrives.
template <class Inner>
class FlakyStream {
 public:
  using executor_type = typename Inner::executor_type;
  // fail_at counts reads and writes together, from 0. inner is kept by reference and must outlive
  // this object.
  FlakyStream(Inner& inner, int fail_at) : inner_(inner), fail_at_(fail_at) {}
  executor_type get_executor() { return inner_.get_executor(); }
  int ops() const { return ops_; }
  bool failed_a_write() const { return failed_write_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& bufs, Token&& token) {
    // Counts the failing operation too, so ops() > fail_at holds exactly when the failure was
    // delivered.
    if (ops_++ == fail_at_) return fail(std::forward<Token>(token), false);
    // Only the first buffer of the sequence is used. A short read is allowed, and a caller that
    // needs more bytes has to ask again.
    const auto b = *asio::buffer_sequence_begin(bufs);
    return inner_.async_read_some(asio::buffer(b.data(), std::min<std::size_t>(b.size(), 1)),
                                  std::forward<Token>(token));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& bufs, Token&& token) {
    if (ops_++ == fail_at_) return fail(std::forward<Token>(token), true);
    const auto b = *asio::buffer_sequence_begin(bufs);
    return inner_.async_write_some(asio::buffer(b.data(), std::min<std::size_t>(b.size(), 1)),
                                   std::forward<Token>(token));
  }

 private:
  // Starts an operation with the same token and completion signature as the socket's own, because
  // both returns of the calling function must have one type.
  template <class Token>
  auto fail(Token&& token, bool write) {
    failed_write_ = write;
    auto init = [](auto handler, executor_type ex) {
      auto hex = asio::get_associated_executor(handler, ex);
      // Posted, not called, since a completion handler must not run inside the function that
      // starts the operation.
      asio::post(hex,
                 asio::append(std::move(handler), core::SystemError(asio::error::connection_reset), std::size_t{0}));
    };
    return asio::async_initiate<Token, void(core::SystemError, std::size_t)>(init, token, get_executor());
  }

  Inner& inner_;
  int fail_at_;
  int ops_ = 0;
  bool failed_write_ = false;
};

// Runs each case again and again with the failure one operation later, until a run finishes before
// reaching it. That last run checks the reply bytes and the number of operations.
TEST(Socks5Handshake, FailsCleanlyAtEveryOperation) {
  testing::IoRuntime rt{1};
  using Local = asio::local::stream_protocol::socket;
  const struct {
    const char* name;
    V send;
    V reply;
    std::variant<SocksRequest, std::string> outcome;
    // Set where the protocol error is reported even if the refusal cannot be written. For "auth
    // required", operations 0 to 2 read and 3 and 4 write, and a failure at 3 or 4 still gives the
    // auth error.
    bool write_error_ignored = false;
  } cases[] = {
      {"connect domain", GREETING + request(1, domain("example.test"), 443), METHOD_OK + REPLY_OK,
       SocksRequest{SocksRequest::Connect{TargetAddr("example.test", 443)}}},
      {"connect ipv4", GREETING + request(1, IPV4_1234, 80), METHOD_OK + REPLY_OK,
       SocksRequest{SocksRequest::Connect{SocketAddr(asio::ip::make_address("1.2.3.4"), 80)}}},
      {"udp associate", V{5, 2, 1, 0} + request(3, IPV4_1234, 9), METHOD_OK,
       SocksRequest{SocksRequest::UdpAssociate{}}},
      {"auth required", V{5, 1, 2}, V{5, 0xFF}, std::string("socks5: client requires auth"), true},
      {"bind", GREETING + request(2, IPV4_1234, 80), METHOD_OK + REPLY_UNSUPPORTED,
       std::string("socks5: unsupported command")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int n = 0;; ++n) {
      // Ends the loop if no run ever gets past its failure point. The longest case, the domain
      // CONNECT, needs 22 + 12 = 34 operations.
      ASSERT_LT(n, 200);
      Local server(rt.ctx()), client(rt.ctx());
      asio::local::connect_pair(server, client);
      // The whole input is in the socket buffer before the handshake starts, so no second thread
      // has to play the client.
      asio::write(client, asio::buffer(c.send));
      client.shutdown(Local::shutdown_send);
      FlakyStream<Local> flaky(server, n);
      auto r = rt.run(socks5_handshake(flaky), 10s);
      const bool hit = flaky.ops() > n;
      if (hit && !(flaky.failed_a_write() && c.write_error_ignored)) {
        ASSERT_FALSE(r) << "op " << n;
        EXPECT_EQ(r.error().display(), "io error: Connection reset by peer") << "op " << n;
        continue;
      }
      if (auto* want = std::get_if<SocksRequest>(&c.outcome)) {
        ASSERT_TRUE(r) << "op " << n << ": " << r.error().display();
        EXPECT_EQ(*r, *want);
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), std::get<std::string>(c.outcome));
      }
      if (hit) continue;
      // Clean run: one operation per byte, and exactly the expected reply.
      EXPECT_EQ(static_cast<std::size_t>(n), c.send.size() + c.reply.size());
      // Without this end of stream the read below would wait for all 64 bytes. Reading to the end
      // also makes surplus reply bytes show up in the comparison.
      server.shutdown(Local::shutdown_send);
      V got(64);
      core::SystemError ec;
      got.resize(asio::read(client, asio::buffer(got), ec));
      EXPECT_EQ(got, c.reply);
      break;
    }
  }
}

// Only the result code differs between the two replies; the address and port stay zero.
TEST(Socks5Reply, Bytes) {
  const auto ok = socks5_reply(0x00);
  const auto unsupported = socks5_reply(0x07);
  EXPECT_EQ(V(ok.begin(), ok.end()), REPLY_OK);
  EXPECT_EQ(V(unsupported.begin(), unsupported.end()), REPLY_UNSUPPORTED);
}

}  // namespace
}  // namespace masque::engine
