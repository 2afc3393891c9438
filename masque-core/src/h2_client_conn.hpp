#pragma once
// The HTTP/2 codec of a client connection: nghttp2 over the TLS transport, the request streams
// with their receive queues, send queues and flow control. Runs on the transport's strand;
// nghttp2 callbacks only record into per-stream state and wake waiters. The tunnel session and
// the stream halves (h2_client.cpp) call it on strand(), its home.

#include <nghttp2/nghttp2.h>

#include <atomic>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "h2_transport.hpp"
#include "masque/core/byte_queue.hpp"
#include "masque/internal/nghttp2.hpp"
#include "receive_hold.hpp"
#include "send_inbox.hpp"

namespace masque::core {

// Bytes a stream may hold queued inside the session before its sender waits. Four 64 KiB relay
// writes keep the connection busy while the peer's window is open, and bound memory when not.
inline constexpr std::size_t H2_SEND_QUEUE_LIMIT = 256 * 1024;

// One request stream: the state the callbacks record and the waiters read. Touched only on the
// connection's strand, except `inbox`.
struct H2Stream {
  explicit H2Stream(const asio::any_io_executor& ex) : wake(ex), inbox(H2_SEND_QUEUE_LIMIT) {}

  std::int32_t id = -1;
  // Wakes every waiter of this stream.
  WakeSignal wake;

  // Status of the HEADERS block being received; the final one moves to `status`.
  int pending_status = 0;
  std::optional<int> status;

  // Received DATA not yet taken by the reader, and not yet released to the stream's window.
  LazyDeque<Bytes> chunks;
  std::size_t unconsumed = 0;
  bool remote_ended = false;

  // Data handed over by the sender, read by nghttp2's data provider.
  ByteQueue out;
  // The sender's way in from its own thread; the only member touched off the strand.
  SendInbox inbox;
  bool deferred = false;          // the data provider is waiting for resume_data
  bool finish_requested = false;  // END_STREAM goes out once `out` is empty

  // The request went out (nghttp2 holds it back while the node's stream limit is reached).
  bool sent = false;
  bool closed = false;
  // Why the stream ended abnormally (reset, or the connection failed).
  std::optional<std::string> failure;
  // Why handing the sender's data to nghttp2 failed, reported on its next send.
  std::optional<std::string> send_error;
  bool send_dropped = false;
  bool recv_dropped = false;

  void notify() { wake.wake(); }
};

inline std::size_t held_bytes(const H2Stream& st) { return st.unconsumed; }

enum class H2State {
  Handshaking,  // TLS is up and our preface is queued; waiting for the node's SETTINGS
  Ready,        // requests may be sent
  Draining,     // GOAWAY received or every holder left: no new requests
  Closed,       // the driver ended; every stream has failed or finished
};

class H2Conn final : public H2Frames, public std::enable_shared_from_this<H2Conn> {
 public:
  H2Conn(const asio::any_io_executor& ex, std::shared_ptr<asio::ssl::context> tls);

  // Everything below runs on the strand.
  const H2Transport::Strand& strand() const { return transport_.strand(); }

  // Whether the last request waits behind the node's limit on concurrent streams, with none sent
  // since. Read from any thread.
  bool awaiting_stream_credit() const { return awaiting_stream_credit_; }
  // Streams of ours sent and not closed yet. Read from any thread.
  std::size_t streams_open() const { return streams_open_; }
  // Reads taken from the node so far. Read from any thread.
  std::uint64_t heard() const { return heard_.load(std::memory_order_relaxed); }

  // Runs the TCP, TLS and HTTP/2 handshakes.
  asio::awaitable<Result<void>> handshake(SocketAddr addr, std::string server_name, bool alternate_profile);

  // Sends a request and waits for its final response. A 2xx answer gives the stream, anything
  // else fails and resets it.
  asio::awaitable<Result<std::shared_ptr<H2Stream>>> open(std::vector<std::pair<std::string, std::string>> headers,
                                                          bool extended);

  struct SendProblem {
    enum Kind { Closed, Capacity, SendData } kind;
    std::string text;
  };
  // Moves what the sender handed over through the stream's inbox into the stream.
  void absorb(H2Stream& st);
  // Queues `data` on the stream, first waiting while the stream holds H2_SEND_QUEUE_LIMIT bytes.
  asio::awaitable<std::optional<SendProblem>> push(std::shared_ptr<H2Stream> st, Bytes data);
  // push() for a stream half, with the problem as an error.
  asio::awaitable<Result<void>> send(std::shared_ptr<H2Stream> st, Bytes data);
  asio::awaitable<Result<void>> finish(std::shared_ptr<H2Stream> st);

  // The next received chunk (released to the windows), std::nullopt at the end, or the reason
  // the stream failed.
  asio::awaitable<std::expected<std::optional<Bytes>, std::string>> next_chunk(std::shared_ptr<H2Stream> st);
  // Every queued chunk up to about 256 KiB, taken in one go; empty at the end of the stream.
  asio::awaitable<Result<std::vector<Bytes>>> recv(std::shared_ptr<H2Stream> st);

  // A half or a flow was dropped: the directions it held are let go, and a stream nobody holds
  // is reset.
  void drop(const std::shared_ptr<H2Stream>& st, bool send, bool recv);
  // The last holder of the session left: GOAWAY and close.
  void release();

  // H2Frames
  bool received(std::span<const std::uint8_t> data) override;
  void read_failed(const SystemError& ec) override;
  bool produce(std::vector<std::uint8_t>& out, std::size_t limit) override;
  void write_failed(const SystemError& ec) override;
  bool finished() const override { return state_ == H2State::Closed; }
  bool wants_io() const override;

  // nghttp2 callbacks, through the trampolines in the .cpp.
  int on_header(const nghttp2_frame* frame, std::string_view name, std::string_view value);
  int on_frame_recv(const nghttp2_frame* frame);
  int on_frame_send(const nghttp2_frame* frame);
  int on_data_chunk(std::int32_t stream_id, const std::uint8_t* data, std::size_t len);
  int on_stream_close(std::int32_t stream_id, std::uint32_t code);
  // The data provider: how much of the stream's queue the next DATA frame carries. The frame
  // itself is written by send_data, straight from the queue into the write batch.
  ssize_t read_data(std::int32_t stream_id, std::size_t length, std::uint32_t* flags);
  int send_data(const nghttp2_frame& frame, const std::uint8_t* framehd, std::size_t length);

 private:
  static asio::awaitable<void> drive(std::shared_ptr<H2Conn> self);

  std::shared_ptr<H2Stream> find(std::int32_t id) const {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }
  std::optional<std::string> not_ready() const;
  void signal_write() { transport_.signal_write(); }
  void set_error(std::string text);
  // The peer's SETTINGS arrived: what they allow.
  void settings_received();
  // After data or the end of the stream went into the stream's queue: publishes its size to the
  // inbox and wakes the data provider and the writer. The library's error text if it refused.
  std::optional<std::string> data_queued(H2Stream& st);
  void end();
  // Gives `n` bytes back to the stream's window (the connection's went back on arrival).
  void consume(std::int32_t id, std::size_t n);
  // Received data of `st` leaves the session's hold: taken by its reader, or dropped.
  void release_held(H2Stream& st, std::size_t n, bool taken);
  // Resets stalled streams, those holding most first, until the session's hold is within its limit.
  void enforce_hold_limit();

  H2Transport transport_;
  h2::SessionPtr ng_;
  H2State state_ = H2State::Handshaking;
  std::map<std::int32_t, std::shared_ptr<H2Stream>> streams_;
  std::atomic<bool> awaiting_stream_credit_ = false;
  // Streams in streams_ that went out.
  std::atomic<std::size_t> streams_open_ = 0;
  std::atomic<std::uint64_t> heard_ = 0;
  WakeSignal state_wake_;
  // The write batch being filled; DATA frames are appended to it by send_data.
  std::vector<std::uint8_t>* batch_ = nullptr;
  std::size_t batch_limit_ = 0;
  // The first reason the connection failed; empty for a clean end.
  std::optional<std::string> error_;
  bool release_requested_ = false;
  bool goaway_received_ = false;
  bool peer_extended_connect_ = false;
  // Consumption recorded inside callbacks, applied after nghttp2 returns: per stream, and for
  // the connection window.
  std::vector<std::pair<std::int32_t, std::size_t>> pending_consume_;
  std::size_t pending_connection_consume_ = 0;
  // Streams whose received data waits for its reader (closed ones too).
  ReceiveHold<H2Stream> hold_;
};

}  // namespace masque::core
