#pragma once
// The server side of a QUIC connection, for the test node: a connection made from a client's
// first Initial packet, fed with the datagrams a listener routes to it by connection id.

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>

#include <memory>

#include "masque/core/error.hpp"
#include "masque/internal/quic/quic_conn.hpp"

namespace masque::peer {

// Tells the listener which connection ids route to a connection, and when it is gone.
class CidRegistry {
 public:
  virtual ~CidRegistry() = default;
  virtual void add_cid(const ngtcp2_cid& cid, const std::shared_ptr<core::quic::QuicConn>& conn) = 0;
  virtual void remove_cid(const ngtcp2_cid& cid) = 0;
  virtual void connection_ended(core::quic::QuicConn& conn) = 0;
};

// Transport parameters of a server connection.
using ServerTransport = core::quic::TransportLimits;

// Creates a server connection for a client's first Initial packet. `tls` is owned from here on.
// The new connection registers its ids with `cids`, which must outlive it. After run(), the
// listener hands it each datagram with on_datagram() and calls flush() after a batch; the
// app's owner given to run() is kept until the connection is Closed. Errors: QuicConnect.
core::Result<std::shared_ptr<core::quic::QuicConn>> accept_quic(core::quic::QuicConn::Strand strand,
                                                                std::shared_ptr<core::quic::UdpEndpoint> ep,
                                                                asio::ip::udp::endpoint remote, const ngtcp2_pkt_hd& hd,
                                                                gnutls_session_t tls, const ServerTransport& transport,
                                                                CidRegistry* cids);

}  // namespace masque::peer
