#pragma once
// The HTTP/3 codec of a client connection: nghttp3 over the QUIC transport, the CONNECT
// streams with their receive queues, send queues and flow control. Runs on the transport's
// strand(), its home; the tunnel session and the stream halves (h3_client.cpp) call it there.

#include <nghttp3/nghttp3.h>

#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "masque/core/connect_udp.hpp"
#include "masque/core/h3_settings.hpp"
#include "masque/core/lazy_deque.hpp"
#include "masque/core/tunnel.hpp"
#include "masque/internal/quic/quic_conn.hpp"
#include "receive_hold.hpp"
#include "send_inbox.hpp"

namespace masque::core {

// Bytes a stream may hold unacknowledged before send() waits: enough to keep a loopback or
// LAN path busy, small enough that a hundred streams stay within tens of MiB.
inline constexpr std::size_t STREAM_SEND_QUEUE_LIMIT = 512 * 1024;
// Received payload is gathered into chunks of up to this size for the consumer.
inline constexpr std::size_t RECV_CHUNK_SIZE = 32 * 1024;
// HTTP/3 datagrams a connect-udp flow holds for its reader; more are dropped, as UDP may be.
// The UDP relay's own queue of answers holds as many.
inline constexpr std::size_t UDP_FLOW_DATAGRAMS = 64;

// One CONNECT request stream.
struct H3StreamState {
  explicit H3StreamState(const asio::any_io_executor& ex) : wake(ex), inbox(STREAM_SEND_QUEUE_LIMIT) {}

  std::int64_t id = -1;
  // Response headers.
  bool headers_done = false;
  std::uint16_t status = 0;
  // Received payload not yet taken by the consumer; the stream's flow-control credit for it is
  // given back only when it is taken.
  LazyDeque<std::vector<std::uint8_t>> rx;
  std::size_t rx_bytes = 0;
  bool rx_eof = false;
  // Outgoing buffers from the front (oldest) until acknowledged; nghttp3 points into them.
  LazyDeque<Bytes> tx;
  std::size_t tx_acked_front = 0;  // acknowledged bytes of tx.front()
  std::size_t tx_next = 0;         // first buffer not yet handed to nghttp3
  std::size_t tx_unacked = 0;      // bytes in tx not yet acknowledged
  bool tx_fin = false;             // finish() was called
  bool tx_waiting_data = false;    // nghttp3 was told to wait for data (WOULDBLOCK)
  bool send_stopped = false;       // the peer asked us to stop sending
  // Set once the stream failed; every later operation returns it.
  std::optional<TunnelError> error;
  bool closed = false;
  bool send_dropped = false, recv_dropped = false;
  // Wakes the opener, the sender and the receiver; each re-checks its condition.
  WakeSignal wake;
  // The sender's way in from its own thread; the only member touched off the strand. Stopped
  // once the stream takes nothing more (error, stopped, finished).
  SendInbox inbox;
  // A connect-udp flow ("host:port" of its target): the HTTP/3 datagrams of this stream wait in
  // `datagrams`, and its DATA carries capsules.
  bool udp = false;
  std::string udp_target;
  LazyDeque<Bytes> datagrams;
  CapsuleReader capsules;
};

inline std::size_t held_bytes(const H3StreamState& st) { return st.rx_bytes; }

// States of the HTTP/3 layer of one connection.
enum class H3State {
  Connecting,  // QUIC handshake in progress, no HTTP/3 yet
  Ready,       // control and QPACK streams bound; requests may be sent
  Closed,      // the connection ended; every stream failed or finished
};

class H3Conn : public quic::StreamApp, public std::enable_shared_from_this<H3Conn> {
 public:
  explicit H3Conn(std::shared_ptr<quic::QuicConn> quic);
  ~H3Conn() override;

  // Everything below runs on the strand.
  const quic::QuicConn::Strand& strand() const { return quic_->strand(); }
  quic::QuicConn& quic() { return *quic_; }
  H3State state() const { return state_; }

  // Whether the last open found the node's stream limit reached and no credit has come since.
  // Read from any thread.
  bool awaiting_stream_credit() const { return awaiting_stream_credit_; }
  // Streams of ours not closed yet. Read from any thread.
  std::size_t streams_open() const { return streams_open_; }
  // Why the HTTP/3 layer could not be set up after the handshake (H3Connection), if so.
  const std::optional<TunnelError>& setup_error() const { return setup_error_; }
  // Opens a CONNECT stream and waits for the response headers; with `udp_target`, a
  // connect-udp flow to it. Cancellable: a cancelled open resets its stream.
  asio::awaitable<Result<std::shared_ptr<H3StreamState>>> open(std::vector<std::pair<std::string, std::string>> headers,
                                                               std::string udp_target = {});
  // Waits for the node's SETTINGS: whether they offer connect-udp with HTTP/3 datagrams
  // (extended CONNECT and H3_DATAGRAM, and QUIC DATAGRAM frames under them). Cancellable.
  asio::awaitable<Result<bool>> udp_offered();
  // Queues one HTTP/3 datagram of a flow. One too large for a DATAGRAM frame on the current
  // path is dropped and counted, never cut.
  asio::awaitable<Result<void>> send_datagram(std::shared_ptr<H3StreamState> st, Bytes datagram);
  // The next UDP payload of a flow, from its datagrams or its stream's DATAGRAM capsules;
  // std::nullopt at the end of the stream.
  asio::awaitable<Result<std::optional<Bytes>>> recv_udp(std::shared_ptr<H3StreamState> st);
  // Whether the connection has ended for good. Read from any thread.
  bool ended() const { return ended_; }
  // Moves what the sender handed over through the stream's inbox into its queue.
  void absorb(H3StreamState& st);
  // Queues bytes on the stream after waiting for room in its bounded queue.
  asio::awaitable<Result<void>> send(std::shared_ptr<H3StreamState> st, Bytes data);
  asio::awaitable<Result<void>> finish(std::shared_ptr<H3StreamState> st);
  // Every received chunk up to about 256 KiB, taken in one go (the window opens by as much);
  // empty at the end of the stream.
  asio::awaitable<Result<std::vector<Bytes>>> recv(std::shared_ptr<H3StreamState> st);
  // A half was dropped: stop or reset that direction unless it already ended.
  void drop_send(const std::shared_ptr<H3StreamState>& st);
  void drop_recv(const std::shared_ptr<H3StreamState>& st);
  void drop(const std::shared_ptr<H3StreamState>& st, bool send, bool recv) {
    if (send) drop_send(st);
    if (recv) drop_recv(st);
  }
  // The session and every stream half are gone: close the connection.
  void release();

  // quic::StreamApp
  void handshake_completed() override;
  int recv_stream_data(std::int64_t sid, std::span<const std::uint8_t> data, bool fin) override;
  int acked_stream_data(std::int64_t sid, std::uint64_t len) override;
  int stream_close(std::int64_t sid, std::uint64_t app_error_code) override;
  int stream_reset(std::int64_t sid, std::uint64_t app_error_code) override;
  int stream_stop_sending(std::int64_t sid, std::uint64_t app_error_code) override;
  int extend_max_stream_data(std::int64_t sid) override;
  void extend_max_bidi_streams() override;
  long next_send(std::int64_t& sid, bool& fin, ngtcp2_vec* vec, std::size_t veccnt) override;
  int data_written(std::int64_t sid, std::size_t len) override;
  void fin_not_written(std::int64_t sid, bool alone) override;
  void stream_blocked(std::int64_t sid) override;
  void stream_shut_wr(std::int64_t sid) override;
  void recv_datagram(std::span<const std::uint8_t> data) override;
  void connection_closed(const TunnelError& why) override;

  // nghttp3 callbacks (through the trampolines in the .cpp).
  void on_recv_data(H3StreamState& st, std::span<const std::uint8_t> data);
  void on_consumed(std::int64_t sid, std::size_t n);
  void on_header(H3StreamState& st, std::string_view name, std::string_view value);
  void on_end_headers(H3StreamState& st);
  void on_end_stream(H3StreamState& st);
  void on_h3_stream_close(std::int64_t sid, std::uint64_t app_error_code);
  void on_message_error(std::int64_t sid, std::uint64_t app_error_code, bool reset_write);
  nghttp3_ssize on_read_data(H3StreamState& st, nghttp3_vec* vec, std::size_t veccnt, std::uint32_t* pflags);
  void on_acked(H3StreamState& st, std::uint64_t len);

 private:
  // What the node's SETTINGS allow.
  struct PeerSettings {
    bool h3_datagram = false;
    bool extended_connect = false;
  };
  std::shared_ptr<H3StreamState> find(std::int64_t sid);
  void fail_stream(H3StreamState& st, TunnelError err);
  // Gives back the stream credit of payload the consumer will never take.
  void discard_rx(H3StreamState& st);
  // Received payload of `st` leaves the connection's hold: taken by its reader, or dropped.
  void release_held(H3StreamState& st, std::size_t n, bool taken);
  // Resets stalled streams, those holding most first, until the connection's hold is within its limit.
  void enforce_hold_limit();
  // After data went into the stream's queue: publishes what it holds to the inbox and wakes
  // nghttp3 and the writer.
  void tx_queued(H3StreamState& st);
  void fail_connection(int h3_error, std::string_view what);
  TunnelError closed_error() const;
  // Reads the node's SETTINGS from the first bytes of its unidirectional streams. (nghttp3 1.8
  // does not tell a client of SETTINGS_ENABLE_CONNECT_PROTOCOL.)
  void read_peer_settings(std::int64_t sid, std::span<const std::uint8_t> data);
  // Counts a UDP payload of a flow that was dropped; logs it at DEBUG, at most once per
  // DROP_LOG_INTERVAL with the count so far.
  void udp_dropped(std::string_view what);

  std::shared_ptr<quic::QuicConn> quic_;
  nghttp3_conn* h3_ = nullptr;
  // nghttp3's output changes only through calls into it: once it has offered nothing, asking it
  // again (about 900 instructions) is skipped until the next call. Every call but the offer goes
  // through touch_h3().
  bool h3_idle_ = false;
  nghttp3_conn* touch_h3() {
    h3_idle_ = false;
    offer_len_ = 0;
    return h3_;
  }
  // What nghttp3 last offered and the packets of this flush have not taken yet: the next packet
  // takes its data from here instead of asking nghttp3 again (a call per packet). nghttp3 would
  // offer the same, since it serves a stream until its data runs out; any other call into it
  // drops the offer, and so does the end of the flush it was made in.
  std::array<ngtcp2_vec, quic::STREAM_SEND_VECS> offer_{};
  std::size_t offer_first_ = 0, offer_len_ = 0;
  std::int64_t offer_sid_ = -1;
  bool offer_fin_ = false;
  std::uint64_t offer_flush_ = 0;
  // What `len` bytes written on `sid` took of the offer.
  void take_from_offer(std::int64_t sid, std::size_t len);
  H3State state_ = H3State::Connecting;
  std::map<std::int64_t, std::shared_ptr<H3StreamState>> streams_;
  // Opens waiting for stream credit (MAX_STREAMS) wait here.
  WakeSignal open_wake_;
  std::atomic<bool> awaiting_stream_credit_ = false;
  // streams_.size(), for readers on other threads.
  std::atomic<std::size_t> streams_open_ = 0;
  std::optional<TunnelError> closed_reason_;
  std::optional<TunnelError> setup_error_;
  // Streams whose lone FIN still has to be written, oldest first.
  std::deque<std::int64_t> pending_fins_;
  // Streams whose received payload waits for its reader (closed ones too).
  ReceiveHold<H3StreamState> hold_;
  bool hold_check_posted_ = false;
  std::optional<PeerSettings> peer_settings_;
  // Readers of the node's unidirectional streams until its SETTINGS are known; empty for a
  // stream of another type.
  std::map<std::int64_t, std::optional<H3SettingsReader>> settings_readers_;
  WakeSignal settings_wake_;
  std::atomic<bool> ended_ = false;
  // UDP payloads of this connection's flows that were dropped, and when that was last logged.
  static constexpr std::chrono::seconds DROP_LOG_INTERVAL{10};
  std::uint64_t udp_dropped_ = 0;
  std::optional<std::chrono::steady_clock::time_point> drop_logged_;
};

}  // namespace masque::core
