#pragma once
// The QUIC transport of one connection: the UDP endpoint, the expiry timer, the ngtcp2_conn and
// batched packet sending. The class is the client; the test node's server side (masque_peer)
// derives from it through the protected part. The HTTP/3 codec on top sees streams only through
// StreamApp; of HTTP/3 the transport knows only the two error codes below.

#include <atomic>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "masque/core/asio.hpp"
#include "masque/core/bytes.hpp"
#include "masque/core/error.hpp"
#include "masque/core/fingerprint.hpp"
#include "masque/internal/quic/udp_endpoint.hpp"
#include "masque/internal/wake.hpp"

namespace masque::core::quic {

// Application error codes the transport uses itself. The stream layer is HTTP/3, so they are its
// H3_NO_ERROR (a stream closed without a code) and H3_INTERNAL_ERROR (the stream layer failed).
inline constexpr std::uint64_t APP_NO_ERROR = 0x100;
inline constexpr std::uint64_t APP_INTERNAL_ERROR = 0x102;
// Vectors the stream layer may fill for one packet (StreamApp::next_send).
inline constexpr std::size_t STREAM_SEND_VECS = 16;

// Nanoseconds of the steady clock, the time base of ngtcp2.
ngtcp2_tstamp now_ts();

// Stream events going up and stream data coming down. Every call happens on the
// connection's strand; return values other than 0 are ngtcp2/nghttp3 errors and fail the
// connection.
class StreamApp {
 public:
  virtual ~StreamApp() = default;
  // The handshake is complete; the stream layer sets itself up before any stream data.
  virtual void handshake_completed() = 0;
  virtual int recv_stream_data(std::int64_t sid, std::span<const std::uint8_t> data, bool fin) = 0;
  virtual int acked_stream_data(std::int64_t sid, std::uint64_t len) = 0;
  virtual int stream_close(std::int64_t sid, std::uint64_t app_error_code) = 0;
  virtual int stream_reset(std::int64_t sid, std::uint64_t app_error_code) = 0;
  virtual int stream_stop_sending(std::int64_t sid, std::uint64_t app_error_code) = 0;
  virtual int extend_max_stream_data(std::int64_t sid) = 0;
  virtual void extend_max_bidi_streams() = 0;
  // The next stream data to pack: sets sid (-1 for none) and fin, fills vec; returns the
  // number of vectors or a negative error.
  virtual long next_send(std::int64_t& sid, bool& fin, ngtcp2_vec* vec, std::size_t veccnt) = 0;
  virtual int data_written(std::int64_t sid, std::size_t len) = 0;
  // A FIN offered by next_send did not go out (the packet had no room or the congestion
  // window was closed); `alone` when no data came with it.
  virtual void fin_not_written(std::int64_t /*sid*/, bool /*alone*/) {}
  virtual void stream_blocked(std::int64_t sid) = 0;
  virtual void stream_shut_wr(std::int64_t sid) = 0;
  // The content of one DATAGRAM frame from the peer.
  virtual void recv_datagram(std::span<const std::uint8_t> /*data*/) {}
  // The connection has ended for good; called once.
  virtual void connection_closed(const TunnelError& why) = 0;
};

// What a connection lets its peer open and send, as its transport parameters announce it.
struct TransportLimits {
  std::uint64_t max_bidi_streams;
  std::uint64_t max_uni_streams;
  std::uint64_t stream_receive_window;
  std::uint64_t connection_receive_window;
  std::chrono::milliseconds max_idle_timeout;
  // Largest DATAGRAM frame the peer may send; 0 takes none.
  std::uint64_t max_datagram_frame_size;
};

enum class ConnState {
  Handshaking,  // Initial sent, handshake not complete
  Established,  // handshake complete; streams may be opened
  Closed,       // ended by either side, idle timeout or error; terminal
};

class QuicConn : public std::enable_shared_from_this<QuicConn> {
 public:
  // Where the connection runs: a strand, or a worker's context (one thread runs it).
  using Strand = asio::any_io_executor;

  // Creates a client connection over its own endpoint (made on the strand). `tls` is owned
  // from here on (also on failure). Errors: QuicConnect.
  // `tls_owner` keeps alive what the session points to.
  static Result<std::shared_ptr<QuicConn>> start(Strand strand, std::shared_ptr<UdpEndpoint> ep,
                                                 asio::ip::udp::endpoint remote, gnutls_session_t tls,
                                                 std::shared_ptr<const void> tls_owner,
                                                 const QuicTransportProfile& profile);
  virtual ~QuicConn();
  QuicConn(const QuicConn&) = delete;
  QuicConn& operator=(const QuicConn&) = delete;

  // Everything below runs on strand().
  const Strand& strand() const { return strand_; }
  ngtcp2_conn* raw() const { return conn_; }
  gnutls_session_t tls() const { return tls_; }
  const asio::ip::udp::endpoint& remote() const { return remote_; }
  ConnState state() const { return state_; }
  // Why the connection ended (valid once Closed).
  const TunnelError& close_reason() const { return *close_reason_; }

  // Connects the stream layer and starts taking packets; `keep` (the app's owner) stays alive
  // until the connection is Closed.
  void run(StreamApp* app, std::shared_ptr<void> keep);
  // One datagram from the peer: from the client's own reads, or routed here by a server's
  // listener. Call flush() after a batch. `received` (now_ts()) is taken once per batch read:
  // its datagrams arrived together, and a clock read per datagram costs more than its use.
  void on_datagram(std::span<const std::uint8_t> data, ngtcp2_tstamp received);
  // Completes when the handshake is done; QuicConnection when it failed. Cancellable.
  asio::awaitable<Result<void>> handshake();
  // Opens a bidirectional stream of ours (ngtcp2_conn_open_bidi_stream); 0 or its error.
  int open_bidi_stream(std::int64_t& sid);
  // Bidirectional streams, ours and the peer's, that ngtcp2 has not closed yet.
  std::size_t open_bidi_streams() const { return open_bidi_streams_; }
  // Datagrams taken from the peer so far. Read from any thread.
  std::uint64_t heard() const { return heard_.load(std::memory_order_relaxed); }
  // Writes what the connection and the stream layer have to send; called from inside an ngtcp2
  // callback, it writes once the callbacks have returned.
  void flush();
  // The same for an answer the peer waits on (a CONNECT's status): from inside an ngtcp2
  // callback it also asks the reader to flush before it takes the next batch of datagrams.
  void flush_first();
  // Whether a flush_first() is waiting for the callbacks to return.
  bool wants_flush_first() const { return flush_first_; }
  // Counts the flushes that have run; one flush writes its packets with nothing else running
  // in between.
  std::uint64_t flushes_run() const { return flushes_run_; }
  // The most one DATAGRAM frame to the peer carries on the current path: the smaller of the
  // peer's limit and what fits one packet of the path's size. 0 while the peer takes none.
  std::size_t max_datagram_size() const;
  // Queues the content of one DATAGRAM frame, sent as the congestion window allows. False when
  // it was dropped instead: the connection is not established, or the queue is full. Content
  // beyond max_datagram_size() when its turn comes is dropped then.
  bool send_datagram(Bytes data);
  // flush() once what runs now has finished: chunks a sender queues one after another go out
  // in a few large batches instead of a small one each.
  void flush_soon();
  // Sends CONNECTION_CLOSE with an application error code and ends the connection.
  void close(std::uint64_t app_error_code, std::string why);
  // Ends the connection because the stream layer failed with an nghttp3/ngtcp2 error.
  void close_on_app_error(std::uint64_t app_error_code, TunnelError why);

 protected:
  // `tls` is owned from here on.
  QuicConn(Strand strand, std::shared_ptr<UdpEndpoint> ep, asio::ip::udp::endpoint remote, gnutls_session_t tls);

  // What both sides' factories build the ngtcp2 connection from.
  // Settings: clock, congestion control, initial RTT, and PMTUD probes up to `pmtud_upper_bound`.
  ngtcp2_settings make_settings(std::chrono::milliseconds initial_rtt, std::uint16_t pmtud_upper_bound);
  static ngtcp2_transport_params make_transport_params(const TransportLimits& limits);
  // The callbacks of either side; each side adds the crypto steps of its role.
  static const ngtcp2_callbacks& shared_callbacks();
  static ngtcp2_cid random_cid();
  const ngtcp2_path& path() const { return path_; }
  // Takes the ngtcp2 connection made for this object (user_data: this as a QuicConn*) and
  // hands it the TLS session.
  void adopt(ngtcp2_conn* conn);

  // Where the sides differ. The defaults are the client's: it reads from its own endpoint and
  // closes it at the end.
  // run() has connected the stream layer; `keep` must stay alive until Closed.
  virtual void start_receiving(std::shared_ptr<void> keep);
  // ngtcp2 issued a new connection id of ours.
  virtual void cid_issued(const ngtcp2_cid& /*cid*/) {}
  // The connection has just become Closed, and the stream layer has been told.
  virtual void ended();

 private:
  friend struct ConnCallbacks;
  int on_handshake_completed();
  void on_stream_opened(std::int64_t sid);
  void on_stream_closed(std::int64_t sid);
  // Gives the peer's owed stream credit back now when it runs low on streams.
  void return_credit_if_short();
  void return_credit();
  // The next moment a timer must act: ngtcp2's expiry or the credit's.
  ngtcp2_tstamp next_expiry();

  void arm_read(std::shared_ptr<void> keep);
  void on_readable(const SystemError& ec, std::shared_ptr<void> keep);
  void handle_read_error(int rv);
  // `unpaced` is the expiry of every timer but the pacer's, when the pacer's next send time was
  // just set by packets written with nothing more waiting to go (0: not known).
  void arm_timer(ngtcp2_tstamp unpaced = 0);
  void on_timer();
  // Sends the pending batch; false when the socket is full (a write wait is armed).
  bool send_pending();
  void on_writable();
  void send_close_packet(const ngtcp2_ccerr& ccerr);
  // One step of filling the packet at `dest`: its size once complete, 0 when nothing can go out
  // now, NGTCP2_ERR_WRITE_MORE when the same packet takes more; std::nullopt when the connection
  // ended. Stream data, or (after setting `dgram_turn`) nothing when only datagrams wait.
  std::optional<ngtcp2_ssize> write_streams(std::uint8_t* dest, std::size_t destlen, ngtcp2_pkt_info& pi,
                                            ngtcp2_tstamp ts, bool& dgram_turn);
  // The same with the first queued datagram.
  std::optional<ngtcp2_ssize> write_datagram(std::uint8_t* dest, std::size_t destlen, ngtcp2_pkt_info& pi,
                                             ngtcp2_tstamp ts);
  // Sends CONNECTION_CLOSE for an ngtcp2 error of a write and ends the connection.
  std::nullopt_t fail_write(int rv);
  void pop_datagram();
  // Runs a close that was asked for from inside an ngtcp2 callback.
  void run_deferred_close();
  void enter_closed(TunnelError why);
  std::string describe_tls_failure() const;

  Strand strand_;
  std::shared_ptr<UdpEndpoint> ep_;
  asio::ip::udp::endpoint remote_;
  // Address storage the ngtcp2 path points into.
  asio::ip::udp::endpoint local_;
  ngtcp2_path path_{};
  asio::steady_timer timer_;
  ngtcp2_tstamp timer_deadline_ = UINT64_MAX;
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  std::shared_ptr<const void> tls_owner_;
  ngtcp2_crypto_conn_ref conn_ref_{};
  StreamApp* app_ = nullptr;
  ConnState state_ = ConnState::Handshaking;
  std::optional<TunnelError> close_reason_;
  WakeSignal handshake_wake_;
  // Set while ngtcp2 may call back into us: a close asked for then waits until it returns,
  // since ngtcp2 must not be re-entered from its callbacks.
  bool in_ngtcp2_ = false;
  std::atomic<std::uint64_t> heard_ = 0;
  std::optional<std::pair<std::uint64_t, TunnelError>> deferred_close_;
  // One write in flight: while a batch waits for the socket, nothing else is written.
  bool write_blocked_ = false;
  // A posted flush that finds another flush ran after it was posted has nothing left to do:
  // that flush wrote what the post was for (or armed the timer for the rest).
  bool flush_posted_ = false;
  bool flush_first_ = false;
  std::uint64_t flushes_run_ = 0;
  std::vector<std::uint8_t> txbuf_;
  std::size_t pending_off_ = 0, pending_len_ = 0, pending_seg_ = 0;
  std::vector<std::uint8_t> rxbuf_;
  std::size_t open_bidi_streams_ = 0;
  // Credit for the peer's ended bidirectional streams, given back in batches: with the next
  // packet that carries stream data, once the peer has used half its grant, or at
  // `credit_due_`, whichever comes first. One MAX_STREAMS per ended stream would cost a packet,
  // and the peer's acknowledgement of it, for every request.
  std::uint64_t credit_owed_ = 0;
  ngtcp2_tstamp credit_due_ = UINT64_MAX;
  std::uint64_t peer_bidi_opened_ = 0;
  std::uint64_t peer_bidi_granted_ = 0;
  // Whether ngtcp2 holds a packet begun by a write that asked for more.
  bool packet_open_ = false;
  // DATAGRAM frame contents waiting to be sent, and their bytes.
  std::deque<Bytes> dgrams_;
  std::size_t dgram_bytes_ = 0;
  // Whether the next packet takes datagrams before stream data: the two take turns, so that
  // neither starves the other when the congestion window is the limit.
  bool dgram_first_ = true;
  // PMTUD probe sizes, largest first; ngtcp2 keeps a pointer to them.
  std::vector<std::uint16_t> pmtud_probes_;
};

}  // namespace masque::core::quic
