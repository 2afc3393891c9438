#pragma once
// The node's HTTP/3 side: a UDP listener that routes QUIC packets to connections by
// connection id, and per connection our own HTTP/3 framing (h3_frames) with nghttp3's QPACK
// encoder and decoder, CONNECT handling and the relay (common).

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common.hpp"
#include "masque/internal/quic/quic_conn.hpp"
#include "masque/peer/quic_server.hpp"
#include "tls_server.hpp"

namespace masque::node {

using core::SystemError;
namespace quic = core::quic;

class H3Listener : public peer::CidRegistry, public std::enable_shared_from_this<H3Listener> {
 public:
  // Binds the UDP socket; the error text otherwise.
  static std::expected<std::shared_ptr<H3Listener>, std::string> bind(asio::io_context& io,
                                                                      asio::ip::udp::endpoint addr, NodeCommon& common,
                                                                      std::shared_ptr<TlsServer> tls);
  asio::ip::udp::endpoint local() const { return ep_->local(); }
  void start();
  // Closes every connection and the socket.
  void stop();

  // peer::CidRegistry
  void add_cid(const ngtcp2_cid& cid, const std::shared_ptr<quic::QuicConn>& conn) override;
  void remove_cid(const ngtcp2_cid& cid) override;
  void connection_ended(quic::QuicConn& conn) override;

 private:
  H3Listener(asio::io_context& io, NodeCommon& common, std::shared_ptr<TlsServer> tls);
  void arm_read();
  void on_readable(const SystemError& ec);
  std::shared_ptr<quic::QuicConn> accept(const ngtcp2_pkt_hd& hd, const asio::ip::udp::endpoint& from);

  asio::io_context& io_;
  quic::QuicConn::Strand strand_;
  std::shared_ptr<quic::UdpEndpoint> ep_;
  NodeCommon& common_;
  std::shared_ptr<TlsServer> tls_;
  // Looked up by a view of each packet's connection id, so that no key is built per packet.
  struct CidHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view cid) const { return std::hash<std::string_view>{}(cid); }
  };
  std::unordered_map<std::string, std::shared_ptr<quic::QuicConn>, CidHash, std::equal_to<>> by_cid_;
  std::unordered_map<const quic::QuicConn*, std::vector<std::string>> cids_of_;
  std::vector<std::uint8_t> buf_;
  bool stopped_ = false;
};

}  // namespace masque::node
