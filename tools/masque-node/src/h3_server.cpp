// H3Listener: one UDP socket, packets routed to connections by connection id, a new connection
// for each client Initial, and the node's QUIC transport parameters from its flags.
#include "h3_server.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "h3_server_conn.hpp"

namespace masque::node {

namespace {

using namespace std::chrono_literals;

// Connection id length of the node's own ids (the same as the client's).
constexpr std::size_t CID_LEN = 18;
// Datagrams handled per wake-up.
constexpr int MAX_DATAGRAMS_PER_READ = 64;
// What the node lets each client open and send before credit comes back: enough for the
// benchmarks and for hundreds of streams (the stream grant is --h3-max-streams). QUIC DATAGRAM
// frames are taken even with --h3-no-datagrams, which only leaves HTTP/3 datagrams out of the
// SETTINGS: clients must look at those.
peer::ServerTransport node_transport(const NodeConfig& config) {
  return {
      .max_bidi_streams = config.h3_max_streams,
      .max_uni_streams = 100,
      .stream_receive_window = 4 * 1024 * 1024,
      .connection_receive_window = 32 * 1024 * 1024,
      .max_idle_timeout = 30000ms,
      // As large as a datagram can be: the client's own limit decides (its profiles take 1200 or
      // 65536 bytes).
      .max_datagram_frame_size = 65536,
  };
}

std::string_view cid_key(const std::uint8_t* data, std::size_t len) {
  return {reinterpret_cast<const char*>(data), len};
}

}  // namespace

H3Listener::H3Listener(asio::io_context& io, NodeCommon& common, std::shared_ptr<TlsServer> tls)
    : io_(io), strand_(core::serial_executor(io.get_executor())), common_(common), tls_(std::move(tls)), buf_(65536) {}

std::expected<std::shared_ptr<H3Listener>, std::string> H3Listener::bind(asio::io_context& io,
                                                                         asio::ip::udp::endpoint addr,
                                                                         NodeCommon& common,
                                                                         std::shared_ptr<TlsServer> tls) {
  // make_shared cannot reach the private constructor; shared ownership is needed because
  // arm_read() calls shared_from_this().
  std::shared_ptr<H3Listener> l(new H3Listener(io, common, std::move(tls)));
  asio::ip::udp::socket s(l->strand_);
  SystemError ec;
  s.open(addr.protocol(), ec);
  if (!ec) s.bind(addr, ec);
  if (ec) return std::unexpected(fmt::format("binding {}: {}", addr.address().to_string(), ec.message()));
  l->ep_ = std::make_shared<quic::UdpEndpoint>(std::move(s));
  return l;
}

void H3Listener::start() { arm_read(); }

void H3Listener::stop() {
  stopped_ = true;
  std::vector<std::shared_ptr<quic::QuicConn>> conns;
  // The copy keeps the loop apart from by_cid_, which remove_cid() and connection_ended() erase
  // from. A connection with several ids is listed once per id.
  for (auto& [k, c] : by_cid_) conns.push_back(c);
  for (auto& c : conns) c->close(h3::H3_NO_ERROR, "node stopping");
  ep_->close();
}

void H3Listener::add_cid(const ngtcp2_cid& cid, const std::shared_ptr<quic::QuicConn>& conn) {
  std::string key(cid_key(cid.data, cid.datalen));
  by_cid_[key] = conn;
  cids_of_[conn.get()].push_back(std::move(key));
}

void H3Listener::remove_cid(const ngtcp2_cid& cid) {
  if (auto it = by_cid_.find(cid_key(cid.data, cid.datalen)); it != by_cid_.end()) by_cid_.erase(it);
}

void H3Listener::connection_ended(quic::QuicConn& conn) {
  auto it = cids_of_.find(&conn);
  // A repeated call finds no entry and stops here, so connections_open goes down once per
  // connection.
  if (it == cids_of_.end()) return;
  for (const auto& k : it->second) {
    auto c = by_cid_.find(k);
    // The id may have been removed before or now belong to another connection, so only entries
    // that still point to this one go.
    if (c != by_cid_.end() && c->second.get() == &conn) by_cid_.erase(c);
  }
  cids_of_.erase(it);
  --common_.stats().connections_open;
}

void H3Listener::arm_read() {
  // The handler's copy keeps the listener alive while the wait is pending.
  auto self = shared_from_this();
  ep_->socket().async_wait(asio::socket_base::wait_read, [self](const SystemError& ec) { self->on_readable(ec); });
}

std::shared_ptr<quic::QuicConn> H3Listener::accept(const ngtcp2_pkt_hd& hd, const asio::ip::udp::endpoint& from) {
  auto tls = tls_->make_session();
  if (!tls) return nullptr;
  auto conn = peer::accept_quic(strand_, ep_, from, hd, *tls, node_transport(common_.config()), this);
  if (!conn) return nullptr;
  auto app = std::make_shared<H3ServerConn>(*conn, common_);
  (*conn)->run(app.get(), app);
  ++common_.stats().connections_open;
  ++common_.stats().connections_total;
  if (auto after = common_.config().close_after) {
    auto timer = std::make_shared<asio::steady_timer>(strand_, *after);
    std::weak_ptr<quic::QuicConn> weak = *conn;
    timer->async_wait([timer, weak](const SystemError& ec) {
      if (ec) return;
      if (auto c = weak.lock()) {
        c->close(h3::H3_NO_ERROR, "close-after");
      }
    });
  }
  return *conn;
}

void H3Listener::on_readable(const SystemError& ec) {
  if (stopped_ || ec) return;
  std::vector<std::shared_ptr<quic::QuicConn>> touched;
  // The datagrams of one read nearly all belong to one connection: the last one found is tried
  // first, with no hash of the id and no copy of the connection's owner (`touched` keeps it).
  std::array<std::uint8_t, NGTCP2_MAX_CIDLEN> last_cid{};
  std::size_t last_cid_len = 0;
  quic::QuicConn* last = nullptr;
  const auto handle = ep_->socket().native_handle();
  core::WakeBatch woken(strand_);
  for (int i = 0; i < MAX_DATAGRAMS_PER_READ; ++i) {
    asio::ip::udp::endpoint from;
    const auto got = quic::receive_batch(handle, buf_.data(), buf_.size(), from);
    if (got.ec) break;
    // The blackhole swallows everything, so that handshakes time out.
    if (common_.config().h3_blackhole) continue;
    ngtcp2_tstamp received = quic::now_ts();
    quic::for_each_datagram(buf_.data(), got, [&](const std::uint8_t* data, std::size_t n) {
      const std::span<const std::uint8_t> pkt(data, n);
      ngtcp2_version_cid vc;
      if (ngtcp2_pkt_decode_version_cid(&vc, pkt.data(), pkt.size(), CID_LEN) != 0) return true;
      if (last && vc.dcidlen == last_cid_len && std::memcmp(vc.dcid, last_cid.data(), last_cid_len) == 0 &&
          last->state() != quic::ConnState::Closed) {
        last->on_datagram(pkt, received);
        return true;
      }
      std::shared_ptr<quic::QuicConn> conn;
      if (auto it = by_cid_.find(cid_key(vc.dcid, vc.dcidlen)); it != by_cid_.end()) {
        conn = it->second;
      } else {
        ngtcp2_pkt_hd hd;
        if (ngtcp2_accept(&hd, pkt.data(), pkt.size()) != 0) return true;
        conn = accept(hd, from);
        if (!conn) return true;
        // A new connection's clock starts when it is made, after the batch was read; ngtcp2
        // takes no time from before that.
        received = quic::now_ts();
      }
      conn->on_datagram(pkt, received);
      if (std::find(touched.begin(), touched.end(), conn) == touched.end()) touched.push_back(conn);
      last = conn.get();
      last_cid_len = vc.dcidlen;
      std::memcpy(last_cid.data(), vc.dcid, vc.dcidlen);
      return true;
    });
    // An answer waits to go out: the rest of what has arrived is read after it has left.
    if (std::any_of(touched.begin(), touched.end(), [](const auto& c) { return c->wants_flush_first(); })) break;
  }
  // What the packets woke goes on before the flushes: its data can leave with the acknowledgements.
  woken.run();
  for (auto& c : touched) c->flush();
  arm_read();
}

}  // namespace masque::node
