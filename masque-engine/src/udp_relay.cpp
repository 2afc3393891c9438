#include "masque/engine/udp_relay.hpp"

#include <array>
#include <map>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "masque/core/async.hpp"
#include "masque/core/log.hpp"
#include "masque/engine/engine.hpp"
#include "masque/engine/node_connect.hpp"

namespace masque::engine {

namespace {

using core::SystemError;
using core::use_nothrow;
using udp = asio::ip::udp;

spdlog::logger& engine_log() { return core::log::get("masque_engine"); }
spdlog::logger& socks_log() { return core::log::get("masque_engine::socks5"); }

// The largest datagram the relay socket takes from the client.
constexpr std::size_t RECV_BUFFER_LEN = 65536;
// Room for the largest reply header in front of the largest datagram.
constexpr std::size_t REPLY_BUFFER_LEN = MAX_UDP_HEADER + 65536;
// Answers waiting for the relay loop; a slow loop makes the readers wait instead.
constexpr std::size_t INBOUND_CAPACITY = 64;

struct InboundDatagram {
  std::string host;
  std::uint16_t port = 0;
  core::Bytes payload;
};

using InboundChannel = asio::experimental::concurrent_channel<void(SystemError, InboundDatagram)>;

std::string destination_text(std::string_view host, std::uint16_t port) { return fmt::format("{}:{}", host, port); }

std::string io_text(const SystemError& ec) { return Error::os(ec).message(); }

// Whether the running coroutine has been cancelled (its error is then no failure to report).
asio::awaitable<bool> cancelled() {
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() != asio::cancellation_type::none;
}

// Feeds the answers of one flow to one association until the flow ends or the channel closes.
asio::awaitable<void> udp_reader(std::shared_ptr<core::UdpFlow> flow, std::shared_ptr<InboundChannel> channel,
                                 std::string host, std::uint16_t port) {
  for (;;) {
    auto payload = co_await flow->recv();
    if (!payload || !*payload) co_return;
    // Named first: GCC 12 destroys a class temporary inside a co_await expression twice.
    InboundDatagram d{host, port, std::move(**payload)};
    auto [ec] = co_await channel->async_send(SystemError{}, std::move(d), use_nothrow);
    if (ec) co_return;
  }
}

class Association {
 public:
  Association(std::shared_ptr<Engine> engine, asio::ip::tcp::socket& control, udp::socket& relay,
              core::SocketAddr peer, const asio::any_io_executor& ex)
      : engine_(std::move(engine)),
        control_(control),
        relay_(relay),
        peer_(peer),
        channel_(std::make_shared<InboundChannel>(ex, INBOUND_CAPACITY)),
        recv_buf_(RECV_BUFFER_LEN),
        reply_buf_(REPLY_BUFFER_LEN) {}
  Association(const Association&) = delete;
  Association& operator=(const Association&) = delete;
  ~Association() {
    for (auto& [dest, reader] : readers_) reader.task.abort();
    channel_->close();
  }

  // Runs until one source ends the association; the others are cancelled with it. All three
  // run on the association's strand, so they share the state below without locks.
  asio::awaitable<void> run() {
    using namespace asio::experimental::awaitable_operators;
    auto control = [this] { return control_loop(); };
    auto client = [this] { return client_loop(); };
    auto inbound = [this] { return inbound_loop(); };
    co_await core::serialised(control() || client() || inbound());
  }

 private:
  struct Reader {
    std::shared_ptr<core::UdpFlow> flow;
    core::Task task;
  };

  asio::awaitable<void> control_loop() {
    std::array<std::uint8_t, 512> sink;
    for (;;) {
      auto [ec, n] = co_await control_.async_read_some(asio::buffer(sink), use_nothrow);
      if (!ec) continue;
      if (co_await cancelled()) co_return;
      if (ec == asio::error::eof) {
        socks_log().debug("udp relay: tcp closed by client");
      } else {
        socks_log().debug("udp relay: tcp read err {}", io_text(ec));
      }
      co_return;
    }
  }

  asio::awaitable<void> client_loop() {
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await relay_.async_receive_from(asio::buffer(recv_buf_), from, use_nothrow);
      if (ec) {
        if (!co_await cancelled()) socks_log().debug("udp relay: recv_from err {}", io_text(ec));
        co_return;
      }
      co_await on_client_datagram(std::span<const std::uint8_t>(recv_buf_.data(), n), from);
    }
  }

  asio::awaitable<void> on_client_datagram(std::span<const std::uint8_t> datagram, const udp::endpoint& from) {
    // Only the host that holds the control connection may use the relay; ports may differ.
    if (from.address() != peer_.address()) co_return;
    client_udp_addr_ = from;
    auto req = parse_udp_request(datagram);
    if (!req) co_return;
    const auto dest = destination_text(req->host, req->port);
    auto flow = co_await open_udp_flow(engine_, req->host, req->port);
    if (!flow) {
      socks_log().warn("udp open {} failed: {}", dest, flow.error());
      co_return;
    }
    start_reader(dest, *flow, req->host, req->port);
    // A failed send loses this datagram only, as UDP may.
    (void)co_await (*flow)->send(req->payload);
  }

  // One reader per destination. A flow that replaced the one a reader holds (the cache was
  // emptied meanwhile) gets a reader of its own, or its answers would reach nobody.
  void start_reader(const std::string& dest, const std::shared_ptr<core::UdpFlow>& flow, const std::string& host,
                    std::uint16_t port) {
    auto it = readers_.find(dest);
    if (it != readers_.end()) {
      if (it->second.flow == flow) return;
      it->second.task.abort();
    }
    readers_[dest] = Reader{flow, core::Task::spawn(engine_->executor(), udp_reader(flow, channel_, host, port))};
  }

  asio::awaitable<void> inbound_loop() {
    for (;;) {
      auto received = co_await channel_->async_receive(use_nothrow);
      if (std::get<0>(received)) {
        if (!co_await cancelled()) socks_log().debug("udp relay: all readers gone");
        co_return;
      }
      if (!co_await to_client(std::move(std::get<1>(received)))) co_return;
    }
  }

  // False when the association must end.
  asio::awaitable<bool> to_client(InboundDatagram d) {
    auto len = build_udp_reply(d.host, d.port, d.payload, reply_buf_);
    // Answers before the client's first datagram have nowhere to go.
    if (!len || !client_udp_addr_) co_return true;
    auto [ec, sent] =
        co_await relay_.async_send_to(asio::buffer(reply_buf_.data(), *len), *client_udp_addr_, use_nothrow);
    if (!ec) co_return true;
    if (!co_await cancelled()) socks_log().debug("udp relay: send_to peer failed");
    co_return false;
  }

  std::shared_ptr<Engine> engine_;
  asio::ip::tcp::socket& control_;
  udp::socket& relay_;
  const core::SocketAddr peer_;
  // The receiving end; every reader holds a sending end.
  std::shared_ptr<InboundChannel> channel_;
  // Destination text -> the reader started for it.
  std::map<std::string, Reader> readers_;
  // Where answers go: the source of the last accepted client datagram.
  std::optional<udp::endpoint> client_udp_addr_;
  std::vector<std::uint8_t> recv_buf_;
  std::vector<std::uint8_t> reply_buf_;
};

asio::awaitable<void> relay(std::shared_ptr<Engine> engine, asio::ip::tcp::socket control, core::SocketAddr peer) {
  auto ex = co_await asio::this_coro::executor;
  udp::socket relay(ex);
  SystemError ec;
  relay.open(udp::v4(), ec);
  if (!ec) relay.bind(udp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
  if (ec) {
    engine_log().warn("udp relay bind failed: {}", io_text(ec));
    co_return;
  }
  const auto port = relay.local_endpoint().port();
  const std::array<std::uint8_t, 10> reply{0x05, 0x00, 0x00, 0x01, 0x7F, 0x00, 0x00, 0x01,
                                           static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)};
  auto [wec, written] = co_await asio::async_write(control, asio::buffer(reply), use_nothrow);
  if (wec) {
    engine_log().debug("udp associate reply to {} failed: {}", peer, core::TunnelError::io(wec).display());
    co_return;
  }
  engine_log().info("{} -> UDP ASSOCIATE (relay :{})", peer, port);

  socks_log().info("socks5 udp association from {}", peer);
  {
    Association assoc(engine, control, relay, peer, ex);
    co_await assoc.run();
  }
  socks_log().info("socks5 udp association {} closed", peer);
}

}  // namespace

asio::awaitable<void> udp_associate(std::shared_ptr<Engine> engine, asio::ip::tcp::socket control,
                                    core::SocketAddr peer) {
  // The association's sources share its state; one strand keeps them apart.
  auto strand = asio::make_strand(engine->executor());
  co_await asio::co_spawn(strand, relay(std::move(engine), std::move(control), peer), asio::use_awaitable);
}

asio::awaitable<Expected<std::shared_ptr<core::UdpFlow>>> open_udp_flow(std::shared_ptr<Engine> engine,
                                                                       std::string host, std::uint16_t port) {
  const auto dest = destination_text(host, port);
  {
    auto flows = co_await engine->udp_flows().lock();
    if (auto it = flows->find(dest); it != flows->end()) co_return it->second;
  }
  auto slot = co_await engine->session().lock();
  if (!*slot) {
    auto session = co_await ensure_session(engine);
    if (!session) co_return fail(std::move(session.error()));
    *slot = std::move(*session);
  }
  std::optional<std::string> authority;
  {
    auto addr = co_await engine->h2_node_addr().lock();
    authority = *addr;
  }
  if (!authority) co_return fail("no tunnel session for UDP");

  auto opened = co_await core::with_timeout(UDP_FLOW_OPEN_LIMIT, (*slot)->open_udp(*authority, host, port));
  std::string text;
  if (!opened) {
    text = fmt::format("no answer within {}s — stale session", UDP_FLOW_OPEN_LIMIT.count());
  } else if (!*opened) {
    text = opened->error().display();
  } else {
    auto flows = co_await engine->udp_flows().lock();
    (*flows)[dest] = **opened;
    co_return std::move(**opened);
  }
  engine_log().warn("connect-udp to {}:{} failed: {}; resetting session", host, port, text);
  slot->reset();
  {
    auto flows = co_await engine->udp_flows().lock();
    flows->clear();
  }
  co_return fail(fmt::format("connect-udp failed: {}", text));
}

}  // namespace masque::engine
