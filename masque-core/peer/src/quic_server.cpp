// The server side of a QUIC connection, made from a client's first Initial on a listener's endpoint.
#include "masque/peer/quic_server.hpp"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "masque/internal/quic/errors.hpp"

namespace masque::peer {

namespace {

using namespace std::chrono_literals;
using core::quic::QuicConn;

// ngtcp2's own default estimate before the first sample (NGTCP2_DEFAULT_INITIAL_RTT).
constexpr auto INITIAL_RTT = 333ms;

class ServerConn final : public QuicConn {
 public:
  ServerConn(Strand strand, std::shared_ptr<core::quic::UdpEndpoint> ep, asio::ip::udp::endpoint remote,
             gnutls_session_t tls, CidRegistry* cids)
      : QuicConn(std::move(strand), std::move(ep), remote, tls), cids_(cids) {}

  core::Result<void> init(const ngtcp2_pkt_hd& hd, const ServerTransport& transport) {
    const ngtcp2_settings settings = make_settings(INITIAL_RTT, core::quic::MAX_UDP_PAYLOAD);
    ngtcp2_transport_params params = make_transport_params(transport);
    params.original_dcid = hd.dcid;
    params.original_dcid_present = 1;
    gnutls_rnd(GNUTLS_RND_RANDOM, params.stateless_reset_token, sizeof params.stateless_reset_token);
    params.stateless_reset_token_present = 1;

    const ngtcp2_cid scid = random_cid();
    ngtcp2_conn* conn = nullptr;
    const int rv = ngtcp2_conn_server_new(&conn, &hd.scid, &scid, &path(), hd.version, &callbacks(), &settings, &params,
                                          nullptr, static_cast<QuicConn*>(this));
    if (rv != 0) return core::fail(core::TunnelError::quic_connect(core::ngtcp2_error(rv).message()));
    adopt(conn);
    cids_->add_cid(scid, shared_from_this());
    cids_->add_cid(hd.dcid, shared_from_this());
    return {};
  }

 private:
  // The shared callbacks with the server's Initial handling and retired connection ids.
  static const ngtcp2_callbacks& callbacks() {
    static const ngtcp2_callbacks table = [] {
      ngtcp2_callbacks cb = shared_callbacks();
      cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
      cb.remove_connection_id = remove_connection_id;
      return cb;
    }();
    return table;
  }
  static int remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
    static_cast<ServerConn*>(static_cast<QuicConn*>(ud))->cids_->remove_cid(*cid);
    return 0;
  }

  // The listener reads the shared endpoint and hands datagrams over; the app's owner waits here.
  void start_receiving(std::shared_ptr<void> keep) override { keep_ = std::move(keep); }
  void cid_issued(const ngtcp2_cid& cid) override { cids_->add_cid(cid, shared_from_this()); }
  // The endpoint is the listener's and stays open.
  void ended() override {
    cids_->connection_ended(*this);
    // The app may be in the middle of a call; its owner is let go only afterwards.
    if (keep_) {
      auto release = [keep = std::move(keep_)] {};
      asio::post(strand(), std::move(release));
    }
  }

  CidRegistry* cids_;
  // The app's owner (a client keeps it in its receive loop instead).
  std::shared_ptr<void> keep_;
};

}  // namespace

core::Result<std::shared_ptr<QuicConn>> accept_quic(QuicConn::Strand strand,
                                                    std::shared_ptr<core::quic::UdpEndpoint> ep,
                                                    asio::ip::udp::endpoint remote, const ngtcp2_pkt_hd& hd,
                                                    gnutls_session_t tls, const ServerTransport& transport,
                                                    CidRegistry* cids) {
  std::shared_ptr<ServerConn> c(new ServerConn(std::move(strand), std::move(ep), remote, tls, cids));
  if (auto ok = c->init(hd, transport); !ok) return core::fail(std::move(ok.error()));
  return c;
}

}  // namespace masque::peer
