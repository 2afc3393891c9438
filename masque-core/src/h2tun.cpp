// The HTTP/2 tunnel client: TLS over TCP to the node, nghttp2 on top, classic CONNECT streams and
// connect-udp flows. One connection (H2Conn) lives on its own strand; every public operation hops
// onto that strand through co_spawn and completes on the caller's executor. nghttp2 callbacks
// only record into per-stream state and wake waiters; the reader and the single writer do I/O.
#include "masque/core/h2tun.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <array>
#include <deque>
#include <map>
#include <vector>

#include "masque/core/byte_queue.hpp"
#include "masque/core/fingerprint.hpp"
#include "masque/core/log.hpp"
#include "masque/core/nghttp2.hpp"
#include "masque/core/tls_stream.hpp"
#include "masque/core/varint.hpp"
#include "quic/wake.hpp"
#include "ready_chunks.hpp"
#include "send_inbox.hpp"

namespace masque::core {

namespace {

spdlog::logger& logger() { return log::get("masque_core::h2tun"); }

// Bytes a stream may hold queued inside the session before its sender waits. Four 64 KiB relay
// writes keep the connection busy while the peer's window is open, and bound memory when not.
constexpr std::size_t SEND_QUEUE_LIMIT = 256 * 1024;
// Size of one TLS read handed to nghttp2.
constexpr std::size_t READ_CHUNK = 64 * 1024;
// The writer gathers frames up to about this size into one TLS write.
constexpr std::size_t WRITE_BATCH = 64 * 1024;
// A receiver takes at most about this much queued data per hop onto the strand; its window
// opens by the same amount, so this bounds what it holds beyond the stream window.
constexpr std::size_t RECV_BATCH = 256 * 1024;
// A UDP payload is at most 65535 bytes; a capsule header adds at most 17. A buffer holding more
// without a complete capsule comes from a peer announcing an oversized one.
constexpr std::size_t MAX_CAPSULE_BUFFER = 65535 + 17;
// Received data that the streams of one session may hold for readers that do not take it. The
// connection window is given back as data arrives, so a stalled stream holds at most its own
// window and never freezes the others; beyond this total the stream holding most is reset.
constexpr std::size_t SESSION_HOLD_LIMIT = 64 * 1024 * 1024;

// One request stream: the state the callbacks record and the waiters read. Touched only on the
// connection's strand.
struct H2Stream {
  explicit H2Stream(const asio::any_io_executor& ex) : wake(ex), inbox(SEND_QUEUE_LIMIT) {}

  std::int32_t id = -1;
  // Wakes every waiter of this stream.
  WakeSignal wake;

  // Status of the HEADERS block being received; the final one moves to `status`.
  int pending_status = 0;
  std::optional<int> status;

  // Received DATA not yet taken by the reader, and not yet released to the stream's window.
  std::deque<Bytes> chunks;
  std::size_t unconsumed = 0;
  bool remote_ended = false;

  // Data handed over by the sender, read by nghttp2's data provider.
  ByteQueue out;
  // The sender's way in from its own thread; the only member touched off the strand.
  SendInbox inbox;
  bool deferred = false;          // the data provider is waiting for resume_data
  bool finish_requested = false;  // END_STREAM goes out once `out` is empty

  bool closed = false;
  // Why the stream ended abnormally (reset, or the connection failed).
  std::optional<std::string> failure;
  // Why handing the sender's data to nghttp2 failed, reported on its next send.
  std::optional<std::string> send_error;
  bool send_dropped = false;
  bool recv_dropped = false;

  void notify() { wake.wake(); }
};

enum class ConnState {
  Handshaking,  // TLS is up and our preface is queued; waiting for the node's SETTINGS
  Ready,        // requests may be sent
  Draining,     // GOAWAY received or every holder left: no new requests
  Closed,       // the driver ended; every stream has failed or finished
};

// Whether `name` is a DNS name a certificate can be issued for.
bool valid_dns_name(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  while (!name.empty()) {
    const auto dot = name.find('.');
    const auto label = name.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return false;
    for (unsigned char c : label) {
      if (!std::isalnum(c) && c != '-' && c != '_') return false;
    }
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
    if (name.empty()) return false;
  }
  return true;
}

class H2Conn : public std::enable_shared_from_this<H2Conn> {
 public:
  H2Conn(const asio::any_io_executor& ex, std::shared_ptr<asio::ssl::context> tls)
      : strand_(asio::make_strand(ex)),
        tls_ctx_(std::move(tls)),
        tls_(strand_, *tls_ctx_),
        write_wake_(strand_),
        state_wake_(strand_),
        in_(READ_CHUNK) {}

  const asio::strand<asio::any_io_executor>& strand() const { return strand_; }

  // Runs the TCP, TLS and HTTP/2 handshakes; on the strand.
  asio::awaitable<Result<void>> handshake(SocketAddr addr, std::string server_name,
                                          bool alternate_profile);

  // Sends a request and waits for its final response; on the strand. A 2xx answer gives the
  // stream, anything else fails and resets it.
  asio::awaitable<Result<std::shared_ptr<H2Stream>>> open(std::vector<std::pair<std::string, std::string>> headers,
                                                          bool extended);

  struct SendProblem {
    enum Kind { Closed, Capacity, SendData } kind;
    std::string text;
  };
  // Moves what the sender handed over through the stream's inbox into the stream.
  void absorb(H2Stream& st);
  // Queues `data` on the stream, first waiting while the stream holds SEND_QUEUE_LIMIT bytes.
  asio::awaitable<std::optional<SendProblem>> push(std::shared_ptr<H2Stream> st, Bytes data);
  asio::awaitable<Result<void>> finish(std::shared_ptr<H2Stream> st);

  // The next received chunk (released to the windows), std::nullopt at the end, or the reason
  // the stream failed.
  asio::awaitable<std::expected<std::optional<Bytes>, std::string>> next_chunk(
      std::shared_ptr<H2Stream> st);
  // Like next_chunk, but takes every queued chunk up to RECV_BATCH bytes; empty at the end.
  asio::awaitable<std::expected<std::vector<Bytes>, std::string>> next_chunks(std::shared_ptr<H2Stream> st);
  asio::awaitable<Result<std::optional<Bytes>>> recv_capsule(std::shared_ptr<H2Stream> st,
                                                             std::shared_ptr<ByteQueue> buf);

  // Called (posted to the strand) when a half or a flow is dropped.
  void drop(const std::shared_ptr<H2Stream>& st, bool send, bool recv);
  // Called (posted to the strand) when the last holder of the session left.
  void shutdown();

  // nghttp2 callbacks, through the trampolines below.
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
  static asio::awaitable<void> write_loop(std::shared_ptr<H2Conn> self);
  asio::awaitable<void> read_loop();
  asio::awaitable<void> wait(WakeSignal& s) { return s.wait(); }

  std::shared_ptr<H2Stream> find(std::int32_t id) const {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }
  std::optional<std::string> not_ready() const;
  void signal_write() { write_wake_.wake(); }
  void set_error(std::string text);
  void close_transport();
  // After data or the end of the stream went into the stream's queue: publishes its size to the
  // inbox and wakes the data provider and the writer. The library's error text if it refused.
  std::optional<std::string> data_queued(H2Stream& st);
  void end();
  // Gives `n` bytes back to the stream's window (the connection's went back on arrival).
  void consume(std::int32_t id, std::size_t n);
  // Received data of `st` leaves the session's hold: taken by its reader, or dropped.
  void release_held(H2Stream& st, std::size_t n);
  // Resets the streams that hold most until the session's hold is within its limit.
  void enforce_hold_limit();

  asio::strand<asio::any_io_executor> strand_;
  std::shared_ptr<asio::ssl::context> tls_ctx_;
  TlsStream tls_;
  h2::SessionPtr ng_;
  ConnState state_ = ConnState::Handshaking;
  std::map<std::int32_t, std::shared_ptr<H2Stream>> streams_;
  WakeSignal write_wake_;
  WakeSignal state_wake_;
  std::vector<std::uint8_t> in_;
  std::vector<std::uint8_t> out_;
  // The first reason the connection failed; empty for a clean end.
  std::optional<std::string> error_;
  bool shutdown_requested_ = false;
  bool goaway_received_ = false;
  bool peer_extended_connect_ = false;
  // Consumption recorded inside callbacks, applied after nghttp2 returns: per stream, and for
  // the connection window.
  std::vector<std::pair<std::int32_t, std::size_t>> pending_consume_;
  std::size_t pending_connection_consume_ = 0;
  // Streams whose received data waits for its reader (closed ones too), and its total.
  std::map<std::int32_t, std::shared_ptr<H2Stream>> holding_;
  std::size_t held_ = 0;
};

H2Conn* conn_of(void* user_data) { return static_cast<H2Conn*>(user_data); }

int on_header_cb(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                 std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                 std::uint8_t, void* user_data) {
  return conn_of(user_data)->on_header(frame, h2::as_view(name, namelen),
                                       h2::as_view(value, valuelen));
}
int on_frame_recv_cb(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  return conn_of(user_data)->on_frame_recv(frame);
}
int on_frame_send_cb(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  return conn_of(user_data)->on_frame_send(frame);
}
int on_data_chunk_cb(nghttp2_session*, std::uint8_t, std::int32_t stream_id,
                     const std::uint8_t* data, std::size_t len, void* user_data) {
  return conn_of(user_data)->on_data_chunk(stream_id, data, len);
}
int on_stream_close_cb(nghttp2_session*, std::int32_t stream_id, std::uint32_t code,
                       void* user_data) {
  return conn_of(user_data)->on_stream_close(stream_id, code);
}
ssize_t read_data_cb(nghttp2_session*, std::int32_t stream_id, std::uint8_t*,
                     std::size_t length, std::uint32_t* flags, nghttp2_data_source*,
                     void* user_data) {
  return conn_of(user_data)->read_data(stream_id, length, flags);
}
int send_data_cb(nghttp2_session*, nghttp2_frame* frame, const std::uint8_t* framehd, std::size_t length,
                 nghttp2_data_source*, void* user_data) {
  return conn_of(user_data)->send_data(*frame, framehd, length);
}

constexpr h2::Callbacks CLIENT_CALLBACKS{
    .on_header = on_header_cb,
    .on_frame_recv = on_frame_recv_cb,
    .on_frame_send = on_frame_send_cb,
    .on_data_chunk_recv = on_data_chunk_cb,
    .on_stream_close = on_stream_close_cb,
    .send_data = send_data_cb,
};

std::vector<nghttp2_settings_entry> profile_settings(bool alternate_profile) {
  const auto& p = profile_h2_settings(alternate_profile);
  std::vector<nghttp2_settings_entry> iv;
  if (p.max_concurrent_streams) iv.push_back({NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, *p.max_concurrent_streams});
  iv.push_back({NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, p.initial_window_size});
  if (p.max_frame_size) iv.push_back({NGHTTP2_SETTINGS_MAX_FRAME_SIZE, *p.max_frame_size});
  if (p.max_header_list_size) iv.push_back({NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, *p.max_header_list_size});
  return iv;
}

asio::awaitable<Result<void>> H2Conn::handshake(SocketAddr addr, std::string server_name,
                                                bool alternate_profile) {
  // Anything that leaves this function early tears the transport down.
  struct Teardown {
    H2Conn* c;
    bool armed = true;
    ~Teardown() {
      if (armed) c->close_transport();
    }
  } teardown{this};

  auto [cec] = co_await tls_.socket().async_connect(addr, use_nothrow);
  if (cec) co_return fail(TunnelError::io(cec));
  // Frames are batched by the writer already; Nagle would only add delay.
  boost::system::error_code nd_ec;
  tls_.socket().set_option(asio::ip::tcp::no_delay(true), nd_ec);

  SSL* ssl = tls_.native_handle();
  boost::system::error_code ip_ec;
  asio::ip::make_address(server_name, ip_ec);
  if (!ip_ec) {
    // An IP address is checked against the certificate's IP SAN and never sent as SNI.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), server_name.c_str()) != 1) {
      co_return fail(TunnelError::invalid_target(fmt::format("bad server name: {}", "invalid ip address")));
    }
  } else if (!valid_dns_name(server_name)) {
    co_return fail(TunnelError::invalid_target("bad server name: invalid dns name"));
  } else if (SSL_set_tlsext_host_name(ssl, server_name.c_str()) != 1 ||
             SSL_set1_host(ssl, server_name.c_str()) != 1) {
    co_return fail(TunnelError::invalid_target("bad server name: invalid dns name"));
  }

  const auto hec = co_await tls_.handshake(asio::ssl::stream_base::client);
  if (hec) co_return fail(TunnelError::io(hec));
  // A node that did not agree to HTTP/2 would only be understood as garbage.
  const unsigned char* alpn = nullptr;
  unsigned alpn_len = 0;
  SSL_get0_alpn_selected(ssl, &alpn, &alpn_len);
  if (std::string_view(reinterpret_cast<const char*>(alpn), alpn_len) != "h2") {
    co_return fail(TunnelError::other(fmt::format(
        "h2 handshake: the node agreed to {} instead of HTTP/2 in TLS (ALPN)",
        alpn_len == 0 ? "no application protocol" : fmt::format("\"{}\"", std::string_view(reinterpret_cast<const char*>(alpn), alpn_len)))));
  }

  auto opt = h2::make_option();
  nghttp2_option_set_no_auto_window_update(opt.get(), 1);
  // Pushes are refused by the library itself.
  nghttp2_option_set_max_reserved_remote_streams(opt.get(), 0);
  auto cbs = h2::make_callbacks(CLIENT_CALLBACKS);
  nghttp2_session* raw = nullptr;
  int rv = nghttp2_session_client_new2(&raw, cbs.get(), this, opt.get());
  if (rv != 0) co_return fail(TunnelError::other(fmt::format("h2 handshake: {}", h2::lib_error_text(rv))));
  ng_.reset(raw);
  const auto iv = profile_settings(alternate_profile);
  rv = nghttp2_submit_settings(ng_.get(), NGHTTP2_FLAG_NONE, iv.data(), iv.size());
  if (rv == 0) {
    rv = nghttp2_session_set_local_window_size(ng_.get(), NGHTTP2_FLAG_NONE, 0,
                                               static_cast<std::int32_t>(profile_h2_settings(alternate_profile).connection_window));
  }
  if (rv != 0) co_return fail(TunnelError::other(fmt::format("h2 handshake: {}", h2::lib_error_text(rv))));

  auto done = [](std::exception_ptr) {};
  asio::co_spawn(strand_, drive(shared_from_this()), std::move(done));
  while (state_ == ConnState::Handshaking) co_await wait(state_wake_);
  if (state_ == ConnState::Closed) {
    co_return fail(TunnelError::other(
        fmt::format("h2 handshake: {}", error_.value_or("connection closed"))));
  }
  teardown.armed = false;
  co_return Result<void>{};
}

asio::awaitable<void> H2Conn::drive(std::shared_ptr<H2Conn> self) {
  auto done = [](std::exception_ptr) {};
  asio::co_spawn(self->strand_, write_loop(self), std::move(done));
  co_await self->read_loop();
  self->end();
  if (self->error_) logger().debug("h2 connection driver finished: {}", *self->error_);
}

asio::awaitable<void> H2Conn::read_loop() {
  for (;;) {
    auto [ec, n] = co_await tls_.read_some(in_);
    if (ec) {
      // Our own close, a GOAWAY already seen, or an idle connection ending is a clean end.
      const bool quiet = shutdown_requested_ || goaway_received_ || streams_.empty();
      const bool eof = ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
      if (!(eof && quiet) && !shutdown_requested_) set_error(eof ? "connection closed by the node" : ec.message());
      co_return;
    }
    const auto rv = nghttp2_session_mem_recv(ng_.get(), in_.data(), n);
    if (const auto len = std::exchange(pending_connection_consume_, 0); len != 0 && state_ != ConnState::Closed) {
      nghttp2_session_consume_connection(ng_.get(), len);
    }
    for (auto [id, len] : std::exchange(pending_consume_, {})) consume(id, len);
    enforce_hold_limit();
    if (rv < 0) {
      set_error(h2::lib_error_text(static_cast<int>(rv)));
      co_return;
    }
    signal_write();
    if (state_ == ConnState::Closed) co_return;
  }
}

asio::awaitable<void> H2Conn::write_loop(std::shared_ptr<H2Conn> self) {
  for (;;) {
    if (self->state_ == ConnState::Closed) co_return;
    self->out_.clear();
    while (self->out_.size() < WRITE_BATCH) {
      const std::uint8_t* data = nullptr;
      const auto n = nghttp2_session_mem_send(self->ng_.get(), &data);
      if (n < 0) {
        self->set_error(h2::lib_error_text(static_cast<int>(n)));
        self->close_transport();
        co_return;
      }
      if (n == 0) break;
      self->out_.insert(self->out_.end(), data, data + n);
    }
    if (!self->out_.empty() || self->tls_.output_pending()) {
      const auto ec = co_await self->tls_.write(self->out_);
      if (ec) {
        if (!self->shutdown_requested_) self->set_error(ec.message());
        self->close_transport();
        co_return;
      }
      continue;
    }
    if (!nghttp2_session_want_read(self->ng_.get()) && !nghttp2_session_want_write(self->ng_.get())) {
      // GOAWAY exchanged (ours or theirs) and nothing left to do.
      self->close_transport();
      co_return;
    }
    co_await self->write_wake_.wait();
  }
}

void H2Conn::set_error(std::string text) {
  if (!error_) error_ = std::move(text);
}

void H2Conn::close_transport() {
  tls_.close();
}

// The driver ended: every waiter learns it.
void H2Conn::end() {
  state_ = ConnState::Closed;
  close_transport();
  const std::string why = error_.value_or("connection closed");
  for (auto& [id, st] : streams_) {
    if (!st->closed) {
      st->closed = true;
      st->failure = why;
    }
    st->inbox.stop();
    st->notify();
  }
  streams_.clear();
  state_wake_.wake();
  write_wake_.wake();
}

void H2Conn::consume(std::int32_t id, std::size_t n) {
  if (state_ == ConnState::Closed || n == 0) return;
  nghttp2_session_consume_stream(ng_.get(), id, n);
  signal_write();
}

void H2Conn::release_held(H2Stream& st, std::size_t n) {
  st.unconsumed -= n;
  held_ -= n;
  if (st.unconsumed == 0) holding_.erase(st.id);
}

void H2Conn::enforce_hold_limit() {
  while (held_ > SESSION_HOLD_LIMIT) {
    auto most = std::max_element(holding_.begin(), holding_.end(), [](const auto& a, const auto& b) {
      return a.second->unconsumed < b.second->unconsumed;
    });
    const auto st = most->second;
    logger().debug("stream {} reset: its reader left {} bytes waiting, over the session's limit", st->id,
                   st->unconsumed);
    st->chunks.clear();
    release_held(*st, st->unconsumed);
    if (!st->failure) st->failure = "reset: the reader fell too far behind";
    if (!st->closed && state_ != ConnState::Closed) {
      nghttp2_submit_rst_stream(ng_.get(), NGHTTP2_FLAG_NONE, st->id, NGHTTP2_CANCEL);
      signal_write();
    }
    st->notify();
  }
}

std::optional<std::string> H2Conn::not_ready() const {
  switch (state_) {
    case ConnState::Ready: return std::nullopt;
    case ConnState::Handshaking: return "handshake not finished";
    case ConnState::Draining: return "connection is going away";
    case ConnState::Closed: return error_.value_or("connection closed");
  }
  return "connection closed";
}

void H2Conn::shutdown() {
  shutdown_requested_ = true;
  if (state_ == ConnState::Closed || !ng_) return;
  state_ = ConnState::Draining;
  nghttp2_session_terminate_session(ng_.get(), NGHTTP2_NO_ERROR);
  signal_write();
}

void H2Conn::drop(const std::shared_ptr<H2Stream>& st, bool send, bool recv) {
  if (send) st->send_dropped = true;
  if (recv && !st->recv_dropped) {
    st->recv_dropped = true;
    // Nobody reads any more: give the window back and let go of what was held.
    const auto held = st->unconsumed;
    release_held(*st, held);
    consume(st->id, held);
    st->chunks.clear();
  }
  if (st->send_dropped && st->recv_dropped && !st->closed && state_ != ConnState::Closed) {
    nghttp2_submit_rst_stream(ng_.get(), NGHTTP2_FLAG_NONE, st->id, NGHTTP2_CANCEL);
    signal_write();
  }
}

int H2Conn::on_header(const nghttp2_frame* frame, std::string_view name, std::string_view value) {
  if (frame->hd.type != NGHTTP2_HEADERS || name != ":status") return 0;
  if (auto st = find(frame->hd.stream_id)) {
    int code = 0;
    for (char c : value) {
      if (c < '0' || c > '9') return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
      code = code * 10 + (c - '0');
    }
    st->pending_status = code;
  }
  return 0;
}

int H2Conn::on_frame_recv(const nghttp2_frame* frame) {
  switch (frame->hd.type) {
    case NGHTTP2_SETTINGS:
      if ((frame->hd.flags & NGHTTP2_FLAG_ACK) == 0 && state_ == ConnState::Handshaking) {
        peer_extended_connect_ =
            nghttp2_session_get_remote_settings(ng_.get(), NGHTTP2_SETTINGS_ENABLE_CONNECT_PROTOCOL) == 1;
        state_ = ConnState::Ready;
        state_wake_.wake();
      } else if ((frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) {
        peer_extended_connect_ =
            nghttp2_session_get_remote_settings(ng_.get(), NGHTTP2_SETTINGS_ENABLE_CONNECT_PROTOCOL) == 1;
      }
      break;
    case NGHTTP2_GOAWAY:
      goaway_received_ = true;
      if (frame->goaway.error_code != NGHTTP2_NO_ERROR) {
        set_error(fmt::format("GOAWAY received: {}", h2::http2_code_text(frame->goaway.error_code)));
      }
      if (state_ == ConnState::Ready || state_ == ConnState::Handshaking) state_ = ConnState::Draining;
      state_wake_.wake();
      break;
    case NGHTTP2_HEADERS: {
      auto st = find(frame->hd.stream_id);
      if (!st) break;
      if (!st->status && st->pending_status >= 200) {
        st->status = st->pending_status;
        st->notify();
      }
      st->pending_status = 0;
      if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
        st->remote_ended = true;
        st->notify();
      }
      break;
    }
    case NGHTTP2_DATA:
      if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
        if (auto st = find(frame->hd.stream_id)) {
          st->remote_ended = true;
          st->notify();
        }
      }
      break;
    case NGHTTP2_WINDOW_UPDATE:
      break;
    default: break;
  }
  return 0;
}

int H2Conn::on_frame_send(const nghttp2_frame* frame) {
  if (frame->hd.type == NGHTTP2_GOAWAY && frame->goaway.error_code != NGHTTP2_NO_ERROR) {
    set_error(fmt::format("GOAWAY sent: {}", h2::http2_code_text(frame->goaway.error_code)));
  }
  return 0;
}

int H2Conn::on_data_chunk(std::int32_t stream_id, const std::uint8_t* data, std::size_t len) {
  pending_connection_consume_ += len;
  auto st = find(stream_id);
  if (!st || st->recv_dropped || st->failure) {
    pending_consume_.emplace_back(stream_id, len);
    return 0;
  }
  st->chunks.push_back(Bytes::copy(std::span(data, len)));
  if (st->unconsumed == 0) holding_.emplace(st->id, st);
  st->unconsumed += len;
  held_ += len;
  st->notify();
  return 0;
}

int H2Conn::on_stream_close(std::int32_t stream_id, std::uint32_t code) {
  auto st = find(stream_id);
  if (!st) return 0;
  st->closed = true;
  if (code != NGHTTP2_NO_ERROR) st->failure = fmt::format("stream reset: {}", h2::http2_code_text(code));
  st->inbox.stop();
  st->notify();
  streams_.erase(stream_id);
  return 0;
}

ssize_t H2Conn::read_data(std::int32_t stream_id, std::size_t length, std::uint32_t* flags) {
  auto st = find(stream_id);
  if (!st) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  if (st->out.empty()) {
    if (st->finish_requested) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    st->deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
  return static_cast<ssize_t>(std::min(length, st->out.size()));
}

int H2Conn::send_data(const nghttp2_frame& frame, const std::uint8_t* framehd, std::size_t length) {
  // Called within the same nghttp2_session_mem_send as read_data, so the stream and its queue
  // are as read_data left them.
  auto st = find(frame.hd.stream_id);
  if (!st || st->out.size() < length) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  const auto before = st->out.size();
  h2::append_data_frame(out_, frame, framehd, length, st->out);
  st->inbox.set_held(st->out.size());
  if (before >= SEND_QUEUE_LIMIT && st->out.size() < SEND_QUEUE_LIMIT) st->notify();
  // A full batch goes to TLS before nghttp2 prepares more frames.
  return out_.size() >= WRITE_BATCH ? NGHTTP2_ERR_PAUSE : 0;
}

asio::awaitable<Result<std::shared_ptr<H2Stream>>> H2Conn::open(
    std::vector<std::pair<std::string, std::string>> headers, bool extended) {
  if (auto why = not_ready()) co_return fail(TunnelError::other(fmt::format("h2 not ready: {}", *why)));
  if (extended && !peer_extended_connect_) {
    co_return fail(TunnelError::other("h2 send_request: the node has not enabled extended CONNECT"));
  }
  auto st = std::make_shared<H2Stream>(strand_);
  std::vector<nghttp2_nv> nva;
  for (const auto& [n, v] : headers) nva.push_back(h2::make_nv(n, v, n == PROXY_AUTHORIZATION));
  nghttp2_data_provider prd{.source = {.ptr = nullptr}, .read_callback = read_data_cb};
  const auto id = nghttp2_submit_request(ng_.get(), nullptr, nva.data(), nva.size(), &prd, nullptr);
  if (id < 0) {
    co_return fail(TunnelError::other(fmt::format("h2 send_request: {}", h2::lib_error_text(id))));
  }
  st->id = id;
  streams_[id] = st;
  signal_write();
  // Leaving without handing the stream over (an error, a status, a cancellation) resets it.
  struct ResetUnlessKept {
    H2Conn* c;
    std::shared_ptr<H2Stream> st;
    ~ResetUnlessKept() {
      if (st) c->drop(st, true, true);
    }
  } guard{this, st};
  while (!st->status && !st->closed) co_await wait(st->wake);
  if (!st->status) {
    co_return fail(TunnelError::other(
        fmt::format("h2 response: {}", st->failure.value_or("stream closed before the response"))));
  }
  if (*st->status < 200 || *st->status > 299) {
    co_return fail(TunnelError::unexpected_status(static_cast<std::uint16_t>(*st->status)));
  }
  guard.st.reset();
  co_return st;
}

void H2Conn::absorb(H2Stream& st) {
  auto chunks = st.inbox.take();
  if (chunks.empty()) return;
  // A stream that ended drops what its sender handed over; the sender learns why on its next
  // send, which the stopped inbox sends down the strand path.
  if (st.closed || st.failure || st.finish_requested || st.send_error) return;
  for (auto& c : chunks) st.out.push(std::move(c));
  if (auto why = data_queued(st)) {
    st.send_error = std::move(why);
    st.inbox.stop();
  }
}

std::optional<std::string> H2Conn::data_queued(H2Stream& st) {
  st.inbox.set_held(st.out.size());
  if (st.deferred) {
    st.deferred = false;
    if (const int rv = nghttp2_session_resume_data(ng_.get(), st.id); rv != 0) return h2::lib_error_text(rv);
  }
  signal_write();
  return std::nullopt;
}

asio::awaitable<std::optional<H2Conn::SendProblem>> H2Conn::push(std::shared_ptr<H2Stream> st,
                                                                 Bytes data) {
  absorb(*st);
  for (;;) {
    if (st->send_error) co_return SendProblem{SendProblem::SendData, *st->send_error};
    if (st->failure) co_return SendProblem{SendProblem::Capacity, *st->failure};
    if (st->closed || st->finish_requested) co_return SendProblem{SendProblem::Closed, "stream closed"};
    if (st->out.size() < SEND_QUEUE_LIMIT) break;
    co_await wait(st->wake);
  }
  st->out.push(std::move(data));
  if (auto why = data_queued(*st)) co_return SendProblem{SendProblem::SendData, std::move(*why)};
  co_return std::nullopt;
}

asio::awaitable<Result<void>> H2Conn::finish(std::shared_ptr<H2Stream> st) {
  absorb(*st);
  if (st->send_error) co_return fail(TunnelError::other(fmt::format("h2 finish: {}", *st->send_error)));
  if (st->failure) co_return fail(TunnelError::other(fmt::format("h2 finish: {}", *st->failure)));
  if (st->closed || st->finish_requested) co_return fail(TunnelError::other("h2 finish: stream closed"));
  st->finish_requested = true;
  st->inbox.stop();
  if (auto why = data_queued(*st)) co_return fail(TunnelError::other(fmt::format("h2 finish: {}", *why)));
  co_return Result<void>{};
}

asio::awaitable<std::expected<std::optional<Bytes>, std::string>> H2Conn::next_chunk(
    std::shared_ptr<H2Stream> st) {
  for (;;) {
    if (!st->chunks.empty()) {
      auto chunk = std::move(st->chunks.front());
      st->chunks.pop_front();
      release_held(*st, chunk.size());
      // Released before the data is relayed: the window follows the reader, not the relay.
      consume(st->id, chunk.size());
      if (chunk.empty()) continue;
      co_return std::optional<Bytes>(std::move(chunk));
    }
    if (st->remote_ended) co_return std::optional<Bytes>();
    if (st->failure) co_return std::unexpected(*st->failure);
    if (st->closed) co_return std::optional<Bytes>();
    co_await wait(st->wake);
  }
}

asio::awaitable<std::expected<std::vector<Bytes>, std::string>> H2Conn::next_chunks(
    std::shared_ptr<H2Stream> st) {
  auto first = co_await next_chunk(st);
  if (!first) co_return std::unexpected(std::move(first.error()));
  std::vector<Bytes> out;
  if (!*first) co_return out;
  std::size_t taken = (*first)->size();
  out.push_back(std::move(**first));
  std::size_t released = 0;
  while (!st->chunks.empty() && taken < RECV_BATCH) {
    auto chunk = std::move(st->chunks.front());
    st->chunks.pop_front();
    release_held(*st, chunk.size());
    released += chunk.size();
    if (chunk.empty()) continue;
    taken += chunk.size();
    out.push_back(std::move(chunk));
  }
  if (released != 0) consume(st->id, released);
  co_return out;
}

asio::awaitable<Result<std::optional<Bytes>>> H2Conn::recv_capsule(std::shared_ptr<H2Stream> st,
                                                                   std::shared_ptr<ByteQueue> buf) {
  for (;;) {
    if (auto capsule = take_capsule(*buf)) {
      auto payload = datagram_payload(*capsule);
      if (!payload) co_return fail(payload.error());
      co_return std::optional<Bytes>(std::move(*payload));
    }
    if (buf->size() > MAX_CAPSULE_BUFFER) {
      co_return fail(TunnelError::other("udp capsule recv: capsule exceeds the largest UDP payload"));
    }
    auto chunk = co_await next_chunk(st);
    if (!chunk) co_return fail(TunnelError::other(fmt::format("udp capsule recv: {}", chunk.error())));
    // The end of the flow; an incomplete capsule left in the buffer is dropped.
    if (!*chunk) co_return std::optional<Bytes>();
    buf->push(std::move(**chunk));
  }
}

// Keeps the connection open while the session, a stream half or a flow holds it; the last one
// to go asks the connection to close.
class ConnUser {
 public:
  explicit ConnUser(std::shared_ptr<H2Conn> c) : conn(std::move(c)) {}
  ~ConnUser() {
    asio::post(conn->strand(), [c = conn] { c->shutdown(); });
  }
  std::shared_ptr<H2Conn> conn;
};

// Runs a member coroutine of the connection on its strand and completes on the caller's
// executor; the caller's cancellation reaches the strand.
template <class T>
asio::awaitable<T> on_strand(const std::shared_ptr<H2Conn>& conn, asio::awaitable<T> op) {
  return asio::co_spawn(conn->strand(), std::move(op), asio::use_awaitable);
}

class StreamRef {
 public:
  StreamRef(std::shared_ptr<ConnUser> user, std::shared_ptr<H2Stream> st, bool send, bool recv)
      : user_(std::move(user)), st_(std::move(st)), send_(send), recv_(recv) {}
  ~StreamRef() {
    auto conn = user_->conn;
    asio::post(conn->strand(), [conn, user = user_, st = st_, s = send_, r = recv_] {
      conn->drop(st, s, r);
    });
  }
  StreamRef(const StreamRef&) = delete;
  StreamRef& operator=(const StreamRef&) = delete;
  const std::shared_ptr<H2Conn>& conn() const { return user_->conn; }
  const std::shared_ptr<H2Stream>& stream() const { return st_; }

 private:
  std::shared_ptr<ConnUser> user_;
  std::shared_ptr<H2Stream> st_;
  bool send_, recv_;
};

class H2SendHalf final : public TunnelSendHalf {
 public:
  H2SendHalf(std::shared_ptr<ConnUser> u, std::shared_ptr<H2Stream> st) : ref_(std::move(u), std::move(st), true, false) {}

  asio::awaitable<Result<void>> send(Bytes data) override {
    if (data.empty()) co_return Result<void>{};
    switch (ref_.stream()->inbox.offer(data)) {
      case SendInbox::Offer::Taken: co_return Result<void>{};
      case SendInbox::Offer::TakenPostDrain:
        asio::post(ref_.conn()->strand(), [conn = ref_.conn(), st = ref_.stream()] { conn->absorb(*st); });
        co_return Result<void>{};
      case SendInbox::Offer::Refused: break;
    }
    auto problem = co_await on_strand(ref_.conn(), ref_.conn()->push(ref_.stream(), std::move(data)));
    if (!problem) co_return Result<void>{};
    switch (problem->kind) {
      case H2Conn::SendProblem::Closed: co_return fail(TunnelError::other("h2 stream closed"));
      case H2Conn::SendProblem::Capacity:
        co_return fail(TunnelError::other(fmt::format("h2 capacity: {}", problem->text)));
      case H2Conn::SendProblem::SendData: break;
    }
    co_return fail(TunnelError::other(fmt::format("h2 send_data: {}", problem->text)));
  }

  asio::awaitable<Result<void>> finish() override {
    co_return co_await on_strand(ref_.conn(), ref_.conn()->finish(ref_.stream()));
  }

 private:
  StreamRef ref_;
};

class H2RecvHalf final : public TunnelRecvHalf {
 public:
  H2RecvHalf(std::shared_ptr<ConnUser> u, std::shared_ptr<H2Stream> st) : ref_(std::move(u), std::move(st), false, true) {}

  asio::awaitable<Result<std::optional<Bytes>>> recv() override {
    if (auto ready = try_recv()) co_return std::move(ready);
    auto r = co_await on_strand(ref_.conn(), ref_.conn()->next_chunks(ref_.stream()));
    if (!r) co_return fail(TunnelError::other(fmt::format("h2 recv_data: {}", r.error())));
    if (r->empty()) co_return std::optional<Bytes>();
    ready_.fill(std::move(*r));
    co_return try_recv();
  }

  std::optional<Bytes> try_recv() override { return ready_.take(); }

 private:
  StreamRef ref_;
  ReadyChunks ready_;
};

class H2UdpFlow final : public UdpFlow {
 public:
  H2UdpFlow(std::shared_ptr<ConnUser> u, std::shared_ptr<H2Stream> st)
      : ref_(std::move(u), std::move(st), true, true), buf_(std::make_shared<ByteQueue>()) {}

  asio::awaitable<Result<void>> send(std::span<const std::uint8_t> payload) override {
    auto capsule = encode_datagram_capsule(payload);
    auto problem = co_await on_strand(ref_.conn(), ref_.conn()->push(ref_.stream(), std::move(capsule)));
    if (problem) co_return fail(TunnelError::other(fmt::format("udp capsule send: {}", problem->text)));
    co_return Result<void>{};
  }

  asio::awaitable<Result<std::optional<Bytes>>> recv() override {
    // The buffer is touched only on the strand, so concurrent receivers take turns there.
    co_return co_await on_strand(ref_.conn(), ref_.conn()->recv_capsule(ref_.stream(), buf_));
  }

 private:
  StreamRef ref_;
  std::shared_ptr<ByteQueue> buf_;
};

class H2TunnelSession final : public TunnelSession {
 public:
  H2TunnelSession(std::shared_ptr<ConnUser> user, std::optional<ProxyCredential> credential)
      : user_(std::move(user)), credential_(std::move(credential)) {}

  Transport transport() const override { return Transport::H2; }

  asio::awaitable<Result<TunnelStream>> open_stream(TargetAddr target) override {
    const auto authority = target.display();
    if (!h2::valid_uri_part(authority, true)) {
      co_return fail(TunnelError::invalid_target(fmt::format("{}: invalid uri character", authority)));
    }
    std::vector<std::pair<std::string, std::string>> headers{{":method", "CONNECT"},
                                                             {":authority", authority}};
    add_credential(headers);
    auto st = co_await on_strand(user_->conn, user_->conn->open(std::move(headers), false));
    if (!st) co_return fail(st.error());
    co_return TunnelStream(std::make_unique<H2SendHalf>(user_, *st),
                           std::make_unique<H2RecvHalf>(user_, *st));
  }

  asio::awaitable<Result<std::shared_ptr<UdpFlow>>> open_udp(std::string authority,
                                                              std::string host,
                                                              std::uint16_t port) override {
    auto path = fmt::format("/masque/v1/{}/{}/", host, port);
    if (!h2::valid_uri_part(authority, true) || !h2::valid_uri_part(path, false)) {
      co_return fail(TunnelError::invalid_target(fmt::format("{}:{}: invalid uri character", host, port)));
    }
    std::vector<std::pair<std::string, std::string>> headers{{":method", "CONNECT"},
                                                             {":protocol", "connect-udp"},
                                                             {":scheme", "https"},
                                                             {":authority", std::move(authority)},
                                                             {":path", std::move(path)}};
    add_credential(headers);
    auto st = co_await on_strand(user_->conn, user_->conn->open(std::move(headers), true));
    if (!st) co_return fail(st.error());
    logger().debug("connect-udp stream open to {}:{}", host, port);
    co_return std::make_shared<H2UdpFlow>(user_, *st);
  }

 private:
  void add_credential(std::vector<std::pair<std::string, std::string>>& headers) const {
    if (credential_) headers.emplace_back(PROXY_AUTHORIZATION, credential_->basic_header_value());
  }

  std::shared_ptr<ConnUser> user_;
  std::optional<ProxyCredential> credential_;
};

}  // namespace

struct H2NodeClient::Impl {
  asio::any_io_executor ex;
  SocketAddr node;
  std::string server_name;
  std::optional<ProxyCredential> credential;
  std::shared_ptr<asio::ssl::context> tls;
  bool alternate_profile;
};

std::shared_ptr<H2NodeClient> H2NodeClient::create(const asio::any_io_executor& ex, SocketAddr node,
                                                   std::string server_name,
                                                   std::optional<ProxyCredential> credential,
                                                   std::shared_ptr<asio::ssl::context> tls,
                                                   bool alternate_profile) {
  static constexpr unsigned char ALPN_H2[] = {2, 'h', '2'};
  SSL_CTX_set_alpn_protos(tls->native_handle(), ALPN_H2, sizeof ALPN_H2);
  auto impl = std::make_shared<Impl>(Impl{ex, node, std::move(server_name), std::move(credential),
                                          std::move(tls), alternate_profile});
  return std::shared_ptr<H2NodeClient>(new H2NodeClient(std::move(impl)));
}

H2NodeClient::~H2NodeClient() = default;

asio::awaitable<Result<std::shared_ptr<TunnelSession>>> H2NodeClient::connect() {
  auto conn = std::make_shared<H2Conn>(impl_->ex, impl_->tls);
  auto r = co_await on_strand(conn, conn->handshake(impl_->node, impl_->server_name,
                                                    impl_->alternate_profile));
  if (!r) co_return fail(r.error());
  co_return std::make_shared<H2TunnelSession>(std::make_shared<ConnUser>(conn), impl_->credential);
}

}  // namespace masque::core
