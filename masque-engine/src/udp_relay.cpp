// The UDP association on its own strand: one flow per destination (the least recently used closed
// at the cap, idle ones swept), datagrams only from the client's host.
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
  Association(std::shared_ptr<Engine> engine, asio::ip::tcp::socket& control, udp::socket& relay, core::SocketAddr peer,
              const asio::any_io_executor& ex, UdpAssociationLimits limits)
      : engine_(std::move(engine)),
        control_(control),
        relay_(relay),
        peer_(peer),
        limits_(limits),
        channel_(std::make_shared<InboundChannel>(ex, INBOUND_CAPACITY)),
        recv_buf_(RECV_BUFFER_LEN),
        reply_buf_(REPLY_BUFFER_LEN) {}
  Association(const Association&) = delete;
  Association& operator=(const Association&) = delete;
  ~Association() {
    // The flows close with the association: their readers let go of them as they end.
    for (auto& [dest, flow] : flows_) flow.reader.abort();
    channel_->close();
  }

  // Runs until one source ends the association; the others are cancelled with it. All of them
  // run on the association's strand, so they share the state below without locks.
  asio::awaitable<void> run() {
    using namespace asio::experimental::awaitable_operators;
    auto control = [this] { return control_loop(); };
    auto client = [this] { return client_loop(); };
    auto inbound = [this] { return inbound_loop(); };
    auto idle = [this] { return idle_loop(); };
    co_await core::serialised(control() || client() || inbound() || idle());
  }

 private:
  using Clock = std::chrono::steady_clock;
  // One flow of this association: the tunnel's connect-udp flow and the reader of its answers.
  struct Flow {
    std::shared_ptr<core::UdpFlow> flow;
    core::Task reader;
    std::uint64_t generation = 0;  // of the engine's flow table when it was opened
    Clock::time_point last_active;
  };
  using Flows = std::map<std::string, Flow>;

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
    auto it = flows_.find(dest);
    // A flow on a dropped or ended session, or one whose stream has ended, is replaced: its
    // connection may be known to have ended before its reader has heard of it.
    if (it != flows_.end() && (it->second.generation != engine_->udp_flows().generation() || it->second.flow->ended() ||
                               it->second.reader.finished())) {
      close_flow(it);
      it = flows_.end();
    }
    if (it == flows_.end()) {
      if (!engine_->udp_flows().pace_opening()) {
        // A flood would write a line per datagram: one line in ten seconds, with the count.
        ++paced_out_;
        const auto now = Clock::now();
        if (!pace_reported_ || now - *pace_reported_ >= PACE_REPORT_INTERVAL) {
          pace_reported_ = now;
          socks_log().warn("udp open {} refused: new flows come faster than {} a second ({} refused so far)", dest,
                           engine_->udp_flows().opens_per_second(), paced_out_);
        }
        co_return;
      }
      if (flows_.size() >= limits_.flows) close_flow(least_recently_used());
      const auto generation = engine_->udp_flows().generation();
      auto flow = co_await open_udp_flow(engine_, req->host, req->port);
      if (!flow) {
        socks_log().warn("udp open {} failed: {}", dest, flow.error());
        co_return;
      }
      auto reader = core::Task::spawn(engine_->executor(), udp_reader(*flow, channel_, req->host, req->port));
      it = flows_.insert_or_assign(dest, Flow{*flow, std::move(reader), generation, {}}).first;
    }
    it->second.last_active = Clock::now();
    // A failed send loses this datagram only, as UDP may.
    auto flow = it->second.flow;
    (void)co_await flow->send(req->payload);
  }

  Flows::iterator least_recently_used() {
    return std::min_element(flows_.begin(), flows_.end(),
                            [](const auto& a, const auto& b) { return a.second.last_active < b.second.last_active; });
  }

  // Its reader lets go of the flow as it ends; the stream closes at the node with the last holder.
  void close_flow(Flows::iterator it) {
    it->second.reader.abort();
    flows_.erase(it);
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

  // Closes the flows that carried nothing either way for the idle limit, those on a dropped
  // session and those whose stream has ended.
  asio::awaitable<void> idle_loop() {
    const auto sweep =
        std::clamp<Clock::duration>(limits_.idle / 4, std::chrono::milliseconds(10), std::chrono::seconds(5));
    for (;;) {
      co_await core::sleep_for(sweep);
      const auto now = Clock::now();
      const auto generation = engine_->udp_flows().generation();
      std::erase_if(flows_, [&](auto& entry) {
        auto& f = entry.second;
        if (now - f.last_active < limits_.idle && f.generation == generation && !f.reader.finished()) return false;
        f.reader.abort();
        return true;
      });
    }
  }

  // False when the association must end.
  asio::awaitable<bool> to_client(InboundDatagram d) {
    if (auto it = flows_.find(destination_text(d.host, d.port)); it != flows_.end()) {
      it->second.last_active = Clock::now();
    }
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
  const UdpAssociationLimits limits_;
  // The receiving end; every reader holds a sending end.
  std::shared_ptr<InboundChannel> channel_;
  // Destination text -> this association's flow to it.
  Flows flows_;
  // Datagrams to new destinations dropped by the engine's pace, and when that was last logged.
  static constexpr std::chrono::seconds PACE_REPORT_INTERVAL{10};
  std::size_t paced_out_ = 0;
  std::optional<Clock::time_point> pace_reported_;
  // Where answers go: the source of the last accepted client datagram.
  std::optional<udp::endpoint> client_udp_addr_;
  std::vector<std::uint8_t> recv_buf_;
  std::vector<std::uint8_t> reply_buf_;
};

asio::awaitable<void> relay(std::shared_ptr<Engine> engine, asio::ip::tcp::socket control, core::SocketAddr peer,
                            UdpAssociationLimits limits) {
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
  const std::array<std::uint8_t, 10> reply{0x05,
                                           0x00,
                                           0x00,
                                           0x01,
                                           0x7F,
                                           0x00,
                                           0x00,
                                           0x01,
                                           static_cast<std::uint8_t>(port >> 8),
                                           static_cast<std::uint8_t>(port)};
  auto [wec, written] = co_await asio::async_write(control, asio::buffer(reply), use_nothrow);
  if (wec) {
    engine_log().debug("udp associate reply to {} failed: {}", peer, core::TunnelError::io(wec).display());
    co_return;
  }
  engine_log().info("{} -> UDP ASSOCIATE (relay :{})", peer, port);

  socks_log().info("socks5 udp association from {}", peer);
  {
    Association assoc(engine, control, relay, peer, ex, limits);
    co_await assoc.run();
  }
  socks_log().info("socks5 udp association {} closed", peer);
}

}  // namespace

asio::awaitable<void> udp_associate(std::shared_ptr<Engine> engine, asio::ip::tcp::socket control,
                                    core::SocketAddr peer, UdpAssociationLimits limits) {
  // The association's sources share its state; one strand keeps them apart.
  auto strand = asio::make_strand(engine->executor());
  co_await asio::co_spawn(strand, relay(std::move(engine), std::move(control), peer, limits), asio::use_awaitable);
}

namespace {

// A flow counted against the engine's cap until its last holder lets go of it.
class CountedFlow {
 public:
  CountedFlow(std::shared_ptr<core::UdpFlow> flow, std::shared_ptr<Engine> engine)
      : flow_(std::move(flow)), engine_(std::move(engine)) {}
  ~CountedFlow() { engine_->udp_flows().release(); }
  CountedFlow(const CountedFlow&) = delete;
  CountedFlow& operator=(const CountedFlow&) = delete;
  core::UdpFlow* get() const { return flow_.get(); }

 private:
  std::shared_ptr<core::UdpFlow> flow_;
  std::shared_ptr<Engine> engine_;
};

}  // namespace

asio::awaitable<Expected<std::shared_ptr<core::UdpFlow>>> open_udp_flow(std::shared_ptr<Engine> engine,
                                                                        std::string host, std::uint16_t port) {
  auto& table = engine->udp_flows();
  if (!table.reserve()) co_return fail(fmt::format("too many UDP flows open ({})", table.cap()));
  // The place goes back unless a flow takes it.
  struct Place {
    UdpFlowTable& table;
    bool taken = false;
    ~Place() {
      if (!taken) table.release();
    }
  } place{table};

  auto slot = co_await engine->session().lock();
  // A session whose connection has ended carries nothing more: a new one replaces it.
  if (*slot && (*slot)->ended()) {
    engine_log().debug("udp: the session's connection has ended; connecting again");
    slot->reset();
  }
  if (!*slot) {
    auto session = co_await ensure_session(engine);
    if (!session) co_return fail(std::move(session.error()));
    *slot = std::move(*session);
  }
  const auto session = *slot;
  const bool h2 = session->transport() == core::Transport::H2;
  auto authority = session->udp_authority();
  if (!authority) {
    auto addr = co_await engine->h2_node_addr().lock();
    authority = *addr;
  }
  if (!authority) co_return fail("no tunnel session for UDP");
  // Over HTTP/2 the opening holds the session slot like every opening, and its failure drops the
  // session. Nothing UDP does resets an HTTP/3 session, so its openings let the slot go: a slow
  // one (or a side connection being made) holds up no stream.
  if (!h2) slot.unlock();

  auto opened = co_await core::with_timeout(UDP_FLOW_OPEN_LIMIT, session->open_udp(*authority, host, port));
  std::string text;
  if (!opened) {
    text = fmt::format("no answer within {}s{}", UDP_FLOW_OPEN_LIMIT.count(), h2 ? " — stale session" : "");
  } else if (!*opened) {
    text = opened->error().display();
  } else {
    place.taken = true;
    auto counted = std::make_shared<CountedFlow>(std::move(**opened), engine);
    co_return std::shared_ptr<core::UdpFlow>(counted, counted->get());
  }
  if (h2) {
    engine_log().warn("connect-udp to {}:{} failed: {}; resetting session", host, port, text);
    slot->reset();
    table.advance();
  } else {
    engine_log().warn("connect-udp to {}:{} failed: {}", host, port, text);
  }
  co_return fail(fmt::format("connect-udp failed: {}", text));
}

}  // namespace masque::engine
