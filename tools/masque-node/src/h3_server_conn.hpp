#pragma once
// The HTTP/3 layer of one node connection: streams, our own framing, QPACK through nghttp3,
// CONNECT handling and the stream halves the relay uses. Runs on the connection's strand.

#include <nghttp3/nghttp3.h>

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "common.hpp"
#include "masque/core/lazy_deque.hpp"
#include "masque/peer/h3_frames.hpp"
#include "masque/core/connect_udp.hpp"
#include "masque/internal/quic/quic_conn.hpp"

namespace masque::node {

using core::SystemError;
namespace quic = core::quic;
namespace h3 = peer::h3;

// Bytes a node stream may hold unacknowledged before its sender waits.
inline constexpr std::size_t NODE_STREAM_SEND_LIMIT = 512 * 1024;
// Received payload is handed to the relay in chunks of up to this size (one TCP write each).
inline constexpr std::size_t NODE_RECV_CHUNK = 64 * 1024;
// Datagrams from a client that wait for a flow's UDP socket; more are dropped.
inline constexpr std::size_t NODE_UDP_QUEUE = 256;

// Outgoing data of one stream, kept until acknowledged.
struct TxQueue {
  core::LazyDeque<core::Bytes> bufs;
  std::size_t acked_front = 0;  // acknowledged bytes of bufs.front()
  std::size_t next = 0;         // first buffer with unsent bytes
  std::size_t next_off = 0;     // unsent offset inside bufs[next]
  std::size_t unacked = 0;      // queued bytes not yet acknowledged
  bool fin = false;             // the sending direction ends after the queued bytes
  bool fin_sent = false;
  bool blocked = false;    // waiting for the peer's MAX_STREAM_DATA
  bool shut = false;       // the sending direction is gone (reset or stopped)
  bool scheduled = false;  // listed in the connection's ready queue

  void push(core::Bytes b);
  bool pending() const;
  // Vectors over the unsent bytes; `all` tells whether they cover all of them.
  std::size_t fill(ngtcp2_vec* vec, std::size_t veccnt, bool& all) const;
  void advance(std::size_t n);
  void ack(std::size_t n);
};

// What a stream does wrong on purpose (--h3-fault). Capsules: a connect-udp flow answers in
// DATAGRAM capsules on its stream, each after a capsule of an unknown type, instead of HTTP/3
// datagrams.
enum class Fault { None, Reset, BadStatus, UnknownFrames, BigFrame, EmptyData, Garbage, Capsules };
std::optional<Fault> parse_fault(std::string_view mode);

// Counts a stream as open from its request until its handling ends; moves with the handling.
class StreamCount {
 public:
  explicit StreamCount(Stats& stats);
  StreamCount(StreamCount&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
  StreamCount& operator=(StreamCount&&) = delete;
  ~StreamCount();

 private:
  Stats* s_;
};

struct NodeStream {
  explicit NodeStream(const asio::any_io_executor& ex) : wake(ex) {}
  std::int64_t id = -1;
  h3::RequestReader reader;
  // Request payload not yet written to the target, gathered into chunks of up to
  // NODE_RECV_CHUNK bytes; its credit is given back when taken.
  core::LazyDeque<std::vector<std::uint8_t>> rx;
  std::size_t rx_bytes = 0;
  bool rx_eof = false;
  TxQueue tx;
  std::optional<std::string> error;
  bool closed = false;
  bool send_dropped = false, recv_dropped = false;
  Fault fault = Fault::None;
  core::WakeSignal wake;
  // A connect-udp flow: its target socket, the client's datagrams waiting for it, and the
  // capsules of its stream.
  std::optional<asio::ip::udp::socket> udp_socket;
  core::LazyDeque<core::Bytes> datagrams;
  core::CapsuleReader capsules;
};

class H3ServerConn : public quic::StreamApp, public std::enable_shared_from_this<H3ServerConn> {
 public:
  H3ServerConn(std::shared_ptr<quic::QuicConn> quic, NodeCommon& common);
  ~H3ServerConn() override;

  quic::QuicConn& quic() { return *quic_; }

  // Used by the stream halves.
  asio::awaitable<core::Result<void>> send(std::shared_ptr<NodeStream> st, core::Bytes data);
  asio::awaitable<core::Result<void>> finish(std::shared_ptr<NodeStream> st);
  asio::awaitable<core::Result<std::optional<core::Bytes>>> recv(std::shared_ptr<NodeStream> st);
  // A received chunk if one is waiting, without waiting.
  std::optional<core::Bytes> try_recv(NodeStream& st);
  void drop_send(NodeStream& st);
  void drop_recv(NodeStream& st);

  // quic::StreamApp
  void handshake_completed() override;
  int recv_stream_data(std::int64_t sid, std::span<const std::uint8_t> data, bool fin) override;
  int acked_stream_data(std::int64_t sid, std::uint64_t len) override;
  int stream_close(std::int64_t sid, std::uint64_t app_error_code) override;
  int stream_reset(std::int64_t sid, std::uint64_t app_error_code) override;
  int stream_stop_sending(std::int64_t sid, std::uint64_t app_error_code) override;
  int extend_max_stream_data(std::int64_t sid) override;
  void extend_max_bidi_streams() override {}
  long next_send(std::int64_t& sid, bool& fin, ngtcp2_vec* vec, std::size_t veccnt) override;
  int data_written(std::int64_t sid, std::size_t len) override;
  void stream_blocked(std::int64_t sid) override;
  void stream_shut_wr(std::int64_t sid) override;
  void recv_datagram(std::span<const std::uint8_t> data) override;
  void connection_closed(const core::TunnelError& why) override;

 private:
  struct UniStream {
    std::optional<std::uint64_t> type;
    std::vector<std::uint8_t> prefix;  // an incomplete stream type
    h3::ControlReader control;
  };
  class RequestSink;

  std::shared_ptr<NodeStream> find(std::int64_t sid);
  // The same without a share of it, for the callbacks of every packet that only touch the
  // stream's fields: no reference count goes up and down.
  NodeStream* peek(std::int64_t sid);
  void recv_request_data(std::int64_t sid, std::span<const std::uint8_t> data, bool fin);
  void recv_uni_data(std::int64_t sid, std::span<const std::uint8_t> data, bool fin);
  void credit(std::int64_t sid, std::size_t n);
  void schedule(NodeStream& st);
  void fail_stream(NodeStream& st, std::uint64_t code, std::string why);
  void close_connection(std::uint64_t code, std::string why);
  // The field section of stream `sid`; names of never-indexed fields go to `never_indexed`.
  std::optional<HeaderList> decode_headers(std::int64_t sid, std::span<const std::uint8_t> block,
                                           std::vector<std::string>& never_indexed);
  // Queues a HEADERS frame with the response status (and ends the stream when `fin`).
  void respond(NodeStream& st, std::string_view status, bool fin);
  // Answers with `status`, ends the stream and sends.
  void answer_and_end(NodeStream& st, std::string_view status);
  // Answers what needs no waiting, and starts the coroutine of a CONNECT that passes.
  void handle_request(const std::shared_ptr<NodeStream>& st, const HeaderList& headers,
                      const std::vector<std::string>& never_indexed);
  // A CONNECT: dials `target`, answers with `status` and relays.
  asio::awaitable<void> serve_connect(std::shared_ptr<NodeStream> st, std::string target, int status,
                                      StreamCount count);
  // An extended CONNECT (`protocol` set): connect-udp to the target its path names.
  asio::awaitable<void> serve_udp(std::shared_ptr<NodeStream> st, std::string protocol, std::string scheme,
                                  std::string path, StreamCount count);
  // Client to target: the flow's datagrams and DATAGRAM capsules, until its stream ends.
  asio::awaitable<void> udp_up(std::shared_ptr<NodeStream> st);
  // Target to client: HTTP/3 datagrams, or DATAGRAM capsules when the client takes no datagrams
  // (or the flow's fault says so).
  asio::awaitable<void> udp_down(std::shared_ptr<NodeStream> st);
  // The client's SETTINGS arrived.
  void client_settings(const core::H3Settings& settings);

  std::shared_ptr<quic::QuicConn> quic_;
  NodeCommon& common_;
  std::map<std::int64_t, std::shared_ptr<NodeStream>> streams_;
  std::map<std::int64_t, UniStream> uni_;
  std::deque<std::int64_t> ready_;
  // What next_send offered last, to learn whether the FIN went out with it.
  std::int64_t offered_sid_ = -1;
  std::size_t offered_len_ = 0;
  bool offered_fin_ = false;
  bool closed_ = false;
  bool seen_control_ = false;
  // The client's SETTINGS were seen, and whether they take HTTP/3 datagrams.
  bool client_settings_seen_ = false;
  bool client_datagrams_ = false;
  nghttp3_qpack_encoder* encoder_ = nullptr;
  nghttp3_qpack_decoder* decoder_ = nullptr;
};

}  // namespace masque::node
