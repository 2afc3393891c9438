// H3Conn: the nghttp3 trampolines, CONNECT streams that wait for the node's stream credit, send
// data kept until acknowledged, receive windows that follow the reader, and the flows' datagrams.
#include "h3_client_conn.hpp"

#include "masque/core/log.hpp"
#include "masque/internal/quic/errors.hpp"

namespace masque::core {

namespace {

// HTTP/3 error codes (RFC 9114, section 8.1).
constexpr std::uint64_t H3_NO_ERROR = 0x100;
constexpr std::uint64_t H3_INTERNAL_ERROR = 0x102;
constexpr std::uint64_t H3_REQUEST_CANCELLED = 0x10c;
// Received payload that the streams of one connection may hold for readers that do not take
// it. The connection window is given back as payload arrives, so a stalled stream holds at most
// its own window and never freezes the others; beyond this total the stalled stream holding most
// is reset (receive_hold.hpp).
constexpr std::size_t SESSION_HOLD_LIMIT = 64 * 1024 * 1024;

H3Conn* conn_of(void* ud) { return static_cast<H3Conn*>(ud); }
// This is the raw pointer that open gave to nghttp3_conn_submit_request, so it owns nothing: the
// entry in streams_ keeps the object alive. Streams without a request, such as the control
// streams, have null here, which is why the callbacks test it first.
H3StreamState* stream_of(void* sud) { return static_cast<H3StreamState*>(sud); }

// The view borrows nghttp3's buffer and must not be kept past the callback that received it.
std::string_view rcbuf_view(nghttp3_rcbuf* b) {
  const auto v = nghttp3_rcbuf_get_buf(b);
  return {reinterpret_cast<const char*>(v.base), v.len};
}

// Thin trampolines: cast the user data, make one member call.
struct H3Callbacks {
  static int acked_stream_data(nghttp3_conn*, std::int64_t, std::uint64_t len, void* ud, void* sud) {
    if (sud) conn_of(ud)->on_acked(*stream_of(sud), len);
    return 0;
  }
  static int stream_close(nghttp3_conn*, std::int64_t sid, std::uint64_t code, void* ud, void*) {
    conn_of(ud)->on_h3_stream_close(sid, code);
    return 0;
  }
  static int recv_data(nghttp3_conn*, std::int64_t, const std::uint8_t* data, std::size_t len, void* ud, void* sud) {
    if (sud) conn_of(ud)->on_recv_data(*stream_of(sud), {data, len});
    return 0;
  }
  static int deferred_consume(nghttp3_conn*, std::int64_t sid, std::size_t n, void* ud, void*) {
    conn_of(ud)->on_consumed(sid, n);
    return 0;
  }
  static int recv_header(nghttp3_conn*, std::int64_t, std::int32_t, nghttp3_rcbuf* name, nghttp3_rcbuf* value,
                         std::uint8_t, void* ud, void* sud) {
    if (sud) conn_of(ud)->on_header(*stream_of(sud), rcbuf_view(name), rcbuf_view(value));
    return 0;
  }
  static int end_headers(nghttp3_conn*, std::int64_t, int, void* ud, void* sud) {
    if (sud) conn_of(ud)->on_end_headers(*stream_of(sud));
    return 0;
  }
  static int end_stream(nghttp3_conn*, std::int64_t, void* ud, void* sud) {
    if (sud) conn_of(ud)->on_end_stream(*stream_of(sud));
    return 0;
  }
  static int stop_sending(nghttp3_conn*, std::int64_t sid, std::uint64_t code, void* ud, void*) {
    conn_of(ud)->on_message_error(sid, code, false);
    return 0;
  }
  static int reset_stream(nghttp3_conn*, std::int64_t sid, std::uint64_t code, void* ud, void*) {
    conn_of(ud)->on_message_error(sid, code, true);
    return 0;
  }
  // Needs no null test: nghttp3 calls it only for streams submitted with DATA_READER, and open
  // submits those with their state attached.
  static nghttp3_ssize read_data(nghttp3_conn*, std::int64_t, nghttp3_vec* vec, std::size_t veccnt,
                                 std::uint32_t* pflags, void* ud, void* sud) {
    return conn_of(ud)->on_read_data(*stream_of(sud), vec, veccnt, pflags);
  }
};

// Callbacks left out stay null.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
constexpr nghttp3_callbacks H3_CALLBACKS = {
    .acked_stream_data = H3Callbacks::acked_stream_data,
    .stream_close = H3Callbacks::stream_close,
    .recv_data = H3Callbacks::recv_data,
    .deferred_consume = H3Callbacks::deferred_consume,
    .recv_header = H3Callbacks::recv_header,
    .end_headers = H3Callbacks::end_headers,
    .stop_sending = H3Callbacks::stop_sending,
    .end_stream = H3Callbacks::end_stream,
    .reset_stream = H3Callbacks::reset_stream,
};
#pragma GCC diagnostic pop

constexpr nghttp3_data_reader DATA_READER = {.read_data = H3Callbacks::read_data};

// The entry points into both strings without copying, so they must outlive the
// nghttp3_conn_submit_request call, which makes its own copy. The sensitive flag keeps a
// credential out of the QPACK tables.
nghttp3_nv make_nv(const std::string& name, const std::string& value, bool sensitive) {
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          static_cast<std::uint8_t>(sensitive ? NGHTTP3_NV_FLAG_NEVER_INDEX : NGHTTP3_NV_FLAG_NONE)};
}

}  // namespace

H3Conn::H3Conn(std::shared_ptr<quic::QuicConn> quic)
    : quic_(std::move(quic)),
      open_wake_(quic_->strand()),
      hold_(quic_->strand(), SESSION_HOLD_LIMIT),
      settings_wake_(quic_->strand()) {}

H3Conn::~H3Conn() {
  if (h3_) nghttp3_conn_del(h3_);
}

void H3Conn::handshake_completed() {
  auto fail_setup = [this](std::string what) { setup_error_ = TunnelError::h3_connection(std::move(what)); };
  nghttp3_settings settings;
  nghttp3_settings_default(&settings);
  // Both profiles take HTTP/3 datagrams; the QUIC transport announces DATAGRAM frames for them.
  settings.h3_datagram = 1;
  int rv = nghttp3_conn_client_new(&h3_, &H3_CALLBACKS, &settings, nullptr, this);
  if (rv != 0) return fail_setup(nghttp3_error(rv).message());
  std::int64_t ids[3];
  for (auto& id : ids) {
    rv = ngtcp2_conn_open_uni_stream(quic_->raw(), &id, nullptr);
    if (rv != 0) return fail_setup(fmt::format("opening control streams: {}", ngtcp2_error(rv).message()));
  }
  rv = nghttp3_conn_bind_control_stream(touch_h3(), ids[0]);
  if (rv == 0) rv = nghttp3_conn_bind_qpack_streams(touch_h3(), ids[1], ids[2]);
  if (rv != 0) return fail_setup(nghttp3_error(rv).message());
  state_ = H3State::Ready;
}

std::shared_ptr<H3StreamState> H3Conn::find(std::int64_t sid) {
  auto it = streams_.find(sid);
  return it == streams_.end() ? nullptr : it->second;
}

// Gives back the stream credit of bytes nobody will read; their connection credit went back on
// arrival. The count is passed by value, so rx_bytes ends at zero and a second call returns no
// credit twice.
void H3Conn::discard_rx(H3StreamState& st) {
  if (st.rx_bytes > 0) ngtcp2_conn_extend_max_stream_offset(quic_->raw(), st.id, st.rx_bytes);
  release_held(st, st.rx_bytes, false);
  st.rx.clear();
}

// rx_bytes and the session-wide count in hold_ must fall together, so code that removes payload
// from rx goes through here. `taken` is true when a reader took the bytes and false when they were
// thrown away.
void H3Conn::release_held(H3StreamState& st, std::size_t n, bool taken) {
  st.rx_bytes -= n;
  hold_.shrank(st, n, taken, ReceiveHold<H3StreamState>::Clock::now());
}

void H3Conn::enforce_hold_limit() {
  // Cleared before the work, so that payload arriving later can post a new check.
  hold_check_posted_ = false;
  auto reset = [this](const std::shared_ptr<H3StreamState>& st) {
    log::get("masque_core::client")
        .debug("stream {} reset: its reader left {} bytes waiting, over the session's limit", st->id, st->rx_bytes);
    // ngtcp2 is told only while the connection and the stream still exist. fail_stream runs in
    // either case, because it is what frees the held bytes.
    if (state_ != H3State::Closed && !st->closed) {
      ngtcp2_conn_shutdown_stream(quic_->raw(), 0, st->id, H3_REQUEST_CANCELLED);
    }
    fail_stream(*st, TunnelError::h3_stream("reset: the reader fell too far behind"));
  };
  hold_.enforce(reset, [self = weak_from_this()] {
    if (auto c = self.lock()) c->enforce_hold_limit();
  });
  quic_->flush();
}

// Ends a stream for its local users and sends nothing itself; callers that want the node told shut
// the stream down separately. The first error is kept, so a later connection close does not hide
// the original cause. Unread stream payload is dropped, but queued datagrams stay and recv_udp
// still delivers them before the error.
void H3Conn::fail_stream(H3StreamState& st, TunnelError err) {
  if (!st.error) st.error = std::move(err);
  st.inbox.stop();
  discard_rx(st);
  st.wake.wake();
}

// Turns an nghttp3 library error into the HTTP/3 code sent to the node. The QUIC callbacks that
// use it still return 0, since the close is already arranged here.
void H3Conn::fail_connection(int h3_error, std::string_view what) {
  quic_->close_on_app_error(
      nghttp3_err_infer_quic_app_error_code(h3_error),
      TunnelError::quic_connection(fmt::format("{}: {}", what, nghttp3_error(h3_error).message())));
}

TunnelError H3Conn::closed_error() const {
  return TunnelError::h3_stream(closed_reason_ ? fmt::format("connection closed: {}", closed_reason_->detail())
                                               : "connection not ready");
}

asio::awaitable<Result<std::shared_ptr<H3StreamState>>> H3Conn::open(
    std::vector<std::pair<std::string, std::string>> headers, std::string udp_target) {
  if (state_ != H3State::Ready) co_return fail(closed_error());
  std::int64_t sid = -1;
  for (;;) {
    const int rv = quic_->open_bidi_stream(sid);
    if (rv == 0) break;
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return fail(TunnelError::h3_stream(ngtcp2_error(rv).message()));
    // The node's stream limit is reached: wait for MAX_STREAMS.
    awaiting_stream_credit_ = true;
    co_await open_wake_.wait();
    if (state_ != H3State::Ready) co_return fail(closed_error());
  }
  awaiting_stream_credit_ = false;
  auto st = std::make_shared<H3StreamState>(strand());
  st->id = sid;
  st->udp = !udp_target.empty();
  st->udp_target = std::move(udp_target);
  streams_[sid] = st;
  streams_open_ = streams_.size();
  std::vector<nghttp3_nv> nva;
  for (const auto& [name, value] : headers) nva.push_back(make_nv(name, value, name == PROXY_AUTHORIZATION));
  const int rv = nghttp3_conn_submit_request(touch_h3(), sid, nva.data(), nva.size(), &DATA_READER, st.get());
  // From here on a stream that is not handed out is reset (also when the open is cancelled).
  struct Abandon {
    H3Conn* self;
    std::shared_ptr<H3StreamState> st;
    ~Abandon() {
      if (!st || self->state_ == H3State::Closed) return;
      ngtcp2_conn_shutdown_stream(self->quic_->raw(), 0, st->id, H3_REQUEST_CANCELLED);
      st->send_dropped = st->recv_dropped = true;
      self->fail_stream(*st, TunnelError::h3_stream("stream abandoned"));
      self->quic_->flush();
    }
  } abandon{this, st};
  if (rv != 0) co_return fail(TunnelError::h3_stream(nghttp3_error(rv).message()));
  quic_->flush();
  while (!st->headers_done && !st->error) co_await st->wake.wait();
  if (!st->headers_done) co_return fail(*st->error);
  if (st->status < 200 || st->status > 299) co_return fail(TunnelError::unexpected_status(st->status));
  abandon.st.reset();
  co_return st;
}

// Moves the chunks a sender left in the inbox into the strand's own queue. send and finish call it
// first, so bytes handed over earlier stay ahead of new data or the end mark.
void H3Conn::absorb(H3StreamState& st) {
  auto chunks = st.inbox.take();
  if (chunks.empty()) return;
  // A stream that takes nothing more drops what its sender handed over; the sender learns why
  // on its next send, which the stopped inbox sends down the strand path.
  if (st.error || st.send_stopped || st.tx_fin) return;
  for (auto& c : chunks) {
    st.tx_unacked += c.size();
    st.tx.push_back(std::move(c));
  }
  tx_queued(st);
}

void H3Conn::tx_queued(H3StreamState& st) {
  st.inbox.set_held(st.tx_unacked);
  if (std::exchange(st.tx_waiting_data, false)) nghttp3_conn_resume_stream(touch_h3(), st.id);
  quic_->flush_soon();
}

// Holds the sender back while the unacknowledged bytes are at or above STREAM_SEND_QUEUE_LIMIT;
// on_acked wakes it. The test comes before the new chunk is added, so with one byte of room left a
// chunk of any size is accepted and the total may pass the limit.
asio::awaitable<Result<void>> H3Conn::send(std::shared_ptr<H3StreamState> st, Bytes data) {
  absorb(*st);
  auto blocked = [&] { return st->error || st->send_stopped || st->tx_fin; };
  while (!blocked() && st->tx_unacked >= STREAM_SEND_QUEUE_LIMIT) co_await st->wake.wait();
  if (st->error) co_return fail(*st->error);
  if (st->send_stopped) co_return fail(TunnelError::h3_stream("stream stopped by node"));
  if (st->tx_fin) co_return fail(TunnelError::h3_stream("send after finish"));
  if (data.empty()) co_return Result<void>{};
  st->tx_unacked += data.size();
  st->tx.push_back(std::move(data));
  tx_queued(*st);
  co_return Result<void>{};
}

asio::awaitable<Result<void>> H3Conn::finish(std::shared_ptr<H3StreamState> st) {
  absorb(*st);
  if (st->error) co_return fail(*st->error);
  if (st->send_stopped) co_return fail(TunnelError::h3_stream("stream stopped by node"));
  if (!st->tx_fin) {
    st->tx_fin = true;
    st->inbox.stop();
    if (std::exchange(st->tx_waiting_data, false)) nghttp3_conn_resume_stream(touch_h3(), st->id);
    quic_->flush();
  }
  co_return Result<void>{};
}

// Waits for payload, the end or an error, and hands over whole chunks. An empty vector means the
// node ended its side; buffered payload is delivered before that.
asio::awaitable<Result<std::vector<Bytes>>> H3Conn::recv(std::shared_ptr<H3StreamState> st) {
  // Taking many small chunks (one per packet) at once keeps the hops onto the strand and the
  // window updates few.
  constexpr std::size_t BATCH = 256 * 1024;
  while (st->rx.empty() && !st->rx_eof && !st->error) co_await st->wake.wait();
  std::vector<Bytes> out;
  if (!st->rx.empty()) {
    std::size_t n = 0;
    // The size is tested before a chunk is added, so a batch can pass 256 KiB by less than one
    // chunk.
    while (!st->rx.empty() && n < BATCH) {
      n += st->rx.front().size();
      out.push_back(Bytes::take(std::move(st->rx.front())));
      st->rx.pop_front();
    }
    release_held(*st, n, true);
    // The stream's window moves only as the consumer takes data; the connection's moved when
    // the data arrived.
    ngtcp2_conn_extend_max_stream_offset(quic_->raw(), st->id, n);
    quic_->flush_soon();
    co_return out;
  }
  if (st->error) co_return fail(*st->error);
  co_return out;
}

void H3Conn::drop_send(const std::shared_ptr<H3StreamState>& st) {
  st->send_dropped = true;
  if (state_ == H3State::Closed || st->closed || st->tx_fin) return;
  // A flow that closes has nothing unsent: it ends its stream instead of resetting it.
  if (st->udp && !st->error && !st->send_stopped) {
    st->tx_fin = true;
    st->inbox.stop();
    if (std::exchange(st->tx_waiting_data, false)) nghttp3_conn_resume_stream(touch_h3(), st->id);
  } else {
    ngtcp2_conn_shutdown_stream_write(quic_->raw(), 0, st->id, H3_REQUEST_CANCELLED);
  }
  quic_->flush();
}

// The flag is set first, so payload arriving later is credited at once. If the node has not
// finished, it is asked to stop sending, with H3_NO_ERROR for a flow because closing one is a
// normal end.
void H3Conn::drop_recv(const std::shared_ptr<H3StreamState>& st) {
  st->recv_dropped = true;
  discard_rx(*st);
  st->datagrams.clear();
  if (state_ == H3State::Closed || st->closed || st->rx_eof) return;
  ngtcp2_conn_shutdown_stream_read(quic_->raw(), 0, st->id, st->udp ? H3_NO_ERROR : H3_REQUEST_CANCELLED);
  quic_->flush();
}

// UDP needs three things from the node: DATAGRAM frames in its QUIC transport parameters, and both
// the HTTP/3 datagram and extended CONNECT settings at 1. SETTINGS can arrive after the handshake,
// hence the wait, which a closing connection also ends.
asio::awaitable<Result<bool>> H3Conn::udp_offered() {
  while (state_ == H3State::Ready && !peer_settings_) co_await settings_wake_.wait();
  if (!peer_settings_) co_return fail(closed_error());
  const auto* params = ngtcp2_conn_get_remote_transport_params(quic_->raw());
  const bool frames = params && params->max_datagram_frame_size > 0;
  co_return frames && peer_settings_->h3_datagram && peer_settings_->extended_connect;
}

// Reports success even when the datagram is dropped, since loss is normal for UDP; only an ended
// flow is an error. The datagram must already carry its HTTP/3 prefix. That is why the log
// subtracts the overhead: a limit of 1200 with an overhead of 2 is reported as 1198.
asio::awaitable<Result<void>> H3Conn::send_datagram(std::shared_ptr<H3StreamState> st, Bytes datagram) {
  if (st->error) co_return fail(*st->error);
  if (st->closed || st->send_stopped) co_return fail(TunnelError::h3_stream("flow closed"));
  const std::size_t overhead = h3_datagram_overhead(static_cast<std::uint64_t>(st->id));
  const std::size_t limit = quic_->max_datagram_size();
  if (datagram.size() > limit) {
    udp_dropped(fmt::format("udp payload of {} bytes to {} dropped: one DATAGRAM frame carries {} at most",
                            datagram.size() - overhead, st->udp_target, limit > overhead ? limit - overhead : 0));
  } else if (!quic_->send_datagram(std::move(datagram))) {
    udp_dropped(fmt::format("udp payload to {} dropped: the datagram send queue is full", st->udp_target));
  }
  co_return Result<void>{};
}

// Payloads come from two places, DATAGRAM frames and capsules on the stream, and queued datagrams
// go first. An empty optional means the node ended the stream.
asio::awaitable<Result<std::optional<Bytes>>> H3Conn::recv_udp(std::shared_ptr<H3StreamState> st) {
  for (;;) {
    if (!st->datagrams.empty()) {
      auto payload = std::move(st->datagrams.front());
      st->datagrams.pop_front();
      co_return std::optional<Bytes>(std::move(payload));
    }
    // One chunk at a time into the capsule reader, so that it holds at most one besides the
    // capsule it reads; the stream's credit goes back as the chunks go in.
    std::size_t taken = 0;
    std::optional<Bytes> payload;
    // Stops at the first complete payload and leaves later chunks in rx. For a capsule split over
    // two chunks, next() fails, the first chunk goes in, next() fails again, the second goes in,
    // and the third next() returns the payload.
    while (!(payload = st->capsules.next()) && !st->rx.empty()) {
      taken += st->rx.front().size();
      st->capsules.push(Bytes::take(std::move(st->rx.front())));
      st->rx.pop_front();
    }
    if (taken > 0) {
      release_held(*st, taken, true);
      ngtcp2_conn_extend_max_stream_offset(quic_->raw(), st->id, taken);
      quic_->flush();
    }
    if (payload) co_return std::move(payload);
    if (st->error) co_return fail(*st->error);
    if (st->rx_eof) co_return std::optional<Bytes>();
    co_await st->wake.wait();
  }
}

// A flow is found from the moment open registers it, so datagrams that overtake the response
// headers are kept. When the queue is full the newest datagram is lost and the waiting ones stay.
// The payload is copied because the span belongs to the caller.
void H3Conn::recv_datagram(std::span<const std::uint8_t> data) {
  const auto d = parse_h3_datagram(data);
  const auto st = d ? find(static_cast<std::int64_t>(d->stream_id)) : nullptr;
  // Datagrams for no open flow, of other contexts, or beyond what a flow holds are lost, as UDP
  // may be.
  if (!st || !st->udp || st->recv_dropped || st->error || d->context_id != 0) {
    return udp_dropped("udp payload from the node dropped: it belongs to no open flow");
  }
  if (st->datagrams.size() >= UDP_FLOW_DATAGRAMS) {
    return udp_dropped(fmt::format("udp payload from {} dropped: its reader is {} datagrams behind", st->udp_target,
                                   st->datagrams.size()));
  }
  st->datagrams.push_back(Bytes::copy(d->payload));
  st->wake.wake();
}

// Counts each drop but logs at most once per DROP_LOG_INTERVAL. If six drops come and the first
// five fall within one interval, the first logs a total of 1 and the sixth, after the interval, a
// total of 6.
void H3Conn::udp_dropped(std::string_view what) {
  ++udp_dropped_;
  const auto now = std::chrono::steady_clock::now();
  if (drop_logged_ && now - *drop_logged_ < DROP_LOG_INTERVAL) return;
  drop_logged_ = now;
  log::get("masque_core::client").debug("{} ({} dropped on this session)", what, udp_dropped_);
}

void H3Conn::read_peer_settings(std::int64_t sid, std::span<const std::uint8_t> data) {
  // The first bytes of a stream create its reader. A stream found not to be the control stream
  // keeps an empty entry, so its later bytes are not taken for the start of a new stream.
  auto& reader = settings_readers_.try_emplace(sid, std::in_place).first->second;
  if (!reader) return;  // another stream type
  const auto step = reader->feed(data);
  if (step == H3SettingsReader::Step::More) return;
  if (step == H3SettingsReader::Step::NotControl) {
    reader.reset();
    return;
  }
  // Malformed SETTINGS offer nothing (and nghttp3 ends the connection for them).
  const auto& settings = reader->settings();
  peer_settings_ = step == H3SettingsReader::Step::Malformed
                       ? PeerSettings{}
                       : PeerSettings{h3_setting(settings, H3_SETTINGS_H3_DATAGRAM) == 1,
                                      h3_setting(settings, H3_SETTINGS_ENABLE_CONNECT_PROTOCOL) == 1};
  // This destroys the reader that `settings` refers to, so it must come after the values are
  // copied out.
  settings_readers_.clear();
  settings_wake_.wake();
}

void H3Conn::release() { quic_->close(H3_NO_ERROR, "session released"); }

int H3Conn::recv_stream_data(std::int64_t sid, std::span<const std::uint8_t> data, bool fin) {
  if (!h3_) return 0;
  if (!peer_settings_ && !ngtcp2_is_bidi_stream(sid)) read_peer_settings(sid, data);
  const nghttp3_ssize n = nghttp3_conn_read_stream(touch_h3(), sid, data.data(), data.size(), fin);
  if (n < 0) {
    fail_connection(static_cast<int>(n), "reading stream");
    return 0;
  }
  // Framing and header bytes are consumed at once; payload when the consumer takes it.
  ngtcp2_conn_extend_max_stream_offset(quic_->raw(), sid, static_cast<std::uint64_t>(n));
  ngtcp2_conn_extend_max_offset(quic_->raw(), static_cast<std::uint64_t>(n));
  return 0;
}

int H3Conn::acked_stream_data(std::int64_t sid, std::uint64_t len) {
  if (!h3_) return 0;
  const int rv = nghttp3_conn_add_ack_offset(touch_h3(), sid, len);
  if (rv != 0) fail_connection(rv, "acknowledging stream data");
  return 0;
}

int H3Conn::stream_close(std::int64_t sid, std::uint64_t code) {
  const int rv = h3_ ? nghttp3_conn_close_stream(touch_h3(), sid, code) : NGHTTP3_ERR_STREAM_NOT_FOUND;
  if (rv == NGHTTP3_ERR_STREAM_NOT_FOUND) {
    on_h3_stream_close(sid, code);
  } else if (rv != 0) {
    fail_connection(rv, "closing stream");
  }
  return 0;
}

int H3Conn::stream_reset(std::int64_t sid, std::uint64_t code) {
  if (h3_) nghttp3_conn_shutdown_stream_read(touch_h3(), sid);
  if (auto st = find(sid))
    fail_stream(*st, TunnelError::h3_stream(fmt::format("stream reset by node (code 0x{:x})", code)));
  return 0;
}

// Only the sending side ends; what the node sends can still be read.
int H3Conn::stream_stop_sending(std::int64_t sid, std::uint64_t) {
  if (auto st = find(sid)) {
    st->send_stopped = true;
    st->inbox.stop();
    st->wake.wake();
  }
  return 0;
}

int H3Conn::extend_max_stream_data(std::int64_t sid) {
  if (h3_) {
    const int rv = nghttp3_conn_unblock_stream(touch_h3(), sid);
    if (rv != 0) fail_connection(rv, "unblocking stream");
  }
  return 0;
}

void H3Conn::extend_max_bidi_streams() { open_wake_.wake(); }

long H3Conn::next_send(std::int64_t& sid, bool& fin, ngtcp2_vec* vec, std::size_t veccnt) {
  sid = -1;
  fin = false;
  if (!h3_) return 0;
  // A lone FIN that did not go out earlier: nghttp3 may not offer it again.
  while (!pending_fins_.empty()) {
    const auto id = pending_fins_.front();
    if (streams_.contains(id)) {
      sid = id;
      fin = true;
      return 0;
    }
    pending_fins_.pop_front();
  }
  if (h3_idle_) return 0;
  if (offer_len_ > 0 && offer_flush_ == quic_->flushes_run()) {
    const std::size_t n = std::min(offer_len_, veccnt);
    std::copy_n(offer_.begin() + offer_first_, n, vec);
    sid = offer_sid_;
    fin = offer_fin_ && n == offer_len_;
    return static_cast<long>(n);
  }
  offer_len_ = 0;
  int f = 0;
  static_assert(sizeof(ngtcp2_vec) == sizeof(nghttp3_vec));
  const nghttp3_ssize n = nghttp3_conn_writev_stream(h3_, &sid, &f, reinterpret_cast<nghttp3_vec*>(vec), veccnt);
  fin = f != 0;
  if (n == 0 && sid == -1 && veccnt > 0) h3_idle_ = true;
  if (n > 0 && static_cast<std::size_t>(n) <= offer_.size()) {
    std::copy_n(vec, n, offer_.begin());
    offer_first_ = 0;
    offer_len_ = static_cast<std::size_t>(n);
    offer_sid_ = sid;
    offer_fin_ = fin;
    offer_flush_ = quic_->flushes_run();
  }
  return n;
}

void H3Conn::take_from_offer(std::int64_t sid, std::size_t len) {
  if (offer_len_ == 0) return;
  if (sid != offer_sid_) {
    offer_len_ = 0;
    return;
  }
  while (offer_len_ > 0 && len >= offer_[offer_first_].len) {
    len -= offer_[offer_first_].len;
    ++offer_first_;
    --offer_len_;
  }
  if (offer_len_ > 0) {
    offer_[offer_first_].base += len;
    offer_[offer_first_].len -= len;
  }
}

int H3Conn::data_written(std::int64_t sid, std::size_t len) {
  if (!pending_fins_.empty() && pending_fins_.front() == sid) pending_fins_.pop_front();
  if (!h3_) return 0;
  // Not through touch_h3(): moving the write offset leaves the rest of the offer as it was.
  h3_idle_ = false;
  const int rv = nghttp3_conn_add_write_offset(h3_, sid, len);
  take_from_offer(sid, len);
  return rv;
}

void H3Conn::fin_not_written(std::int64_t sid, bool alone) {
  // nghttp3 drops a stream from its schedule once only the FIN is left, expecting it to be
  // written; keep it here until it is.
  if (alone && std::find(pending_fins_.begin(), pending_fins_.end(), sid) == pending_fins_.end())
    pending_fins_.push_back(sid);
}

void H3Conn::stream_blocked(std::int64_t sid) {
  if (h3_) nghttp3_conn_block_stream(touch_h3(), sid);
}

void H3Conn::stream_shut_wr(std::int64_t sid) {
  std::erase(pending_fins_, sid);
  if (h3_) nghttp3_conn_shutdown_stream_write(touch_h3(), sid);
}

// State and reason are set before anything is woken: a resumed open reports the reason, and the
// drop and abandon paths see Closed and leave ngtcp2 alone. A stream whose receiving side had
// already ended keeps its unread payload and only loses its sending side.
void H3Conn::connection_closed(const TunnelError& why) {
  const bool was_ready = state_ == H3State::Ready;
  state_ = H3State::Closed;
  ended_ = true;
  closed_reason_ = why;
  auto err = TunnelError::h3_stream(fmt::format("connection closed: {}", why.detail()));
  for (auto& [sid, st] : streams_) {
    if (!st->rx_eof) {
      fail_stream(*st, err);
    } else {
      st->send_stopped = true;
      st->inbox.stop();
      st->wake.wake();
    }
  }
  streams_.clear();
  streams_open_ = 0;
  open_wake_.wake();
  settings_wake_.wake();
  if (was_ready) log::get("masque_core::client").debug("h3 connection driver finished");
}

void H3Conn::on_recv_data(H3StreamState& st, std::span<const std::uint8_t> data) {
  // The connection's window opens as payload arrives, whether or not its reader keeps up.
  ngtcp2_conn_extend_max_offset(quic_->raw(), data.size());
  if (data.empty()) return;
  if (st.recv_dropped || st.error) {
    // Nobody will read it: give the stream's credit back at once too.
    ngtcp2_conn_extend_max_stream_offset(quic_->raw(), st.id, data.size());
    return;
  }
  hold_.grew(st.rx_bytes, data.size(), [&] { return find(st.id); });
  while (!data.empty()) {
    if (st.rx.empty() || st.rx.back().size() >= RECV_CHUNK_SIZE) {
      st.rx.emplace_back().reserve(RECV_CHUNK_SIZE);
    }
    auto& back = st.rx.back();
    const std::size_t n = std::min(data.size(), RECV_CHUNK_SIZE - back.size());
    back.insert(back.end(), data.begin(), data.begin() + static_cast<long>(n));
    data = data.subspan(n);
    st.rx_bytes += n;
  }
  st.wake.wake();
  // Reset from the strand's queue: this runs inside ngtcp2's packet handling.
  if (hold_.over_limit() && !std::exchange(hold_check_posted_, true)) {
    asio::post(strand(), [self = weak_from_this()] {
      if (auto c = self.lock()) c->enforce_hold_limit();
    });
  }
}

// Covers bytes nghttp3 had to buffer, for example while waiting for QPACK entries. They were
// missing from the count in recv_stream_data, so both windows open now.
void H3Conn::on_consumed(std::int64_t sid, std::size_t n) {
  ngtcp2_conn_extend_max_stream_offset(quic_->raw(), sid, n);
  ngtcp2_conn_extend_max_offset(quic_->raw(), n);
}

void H3Conn::on_header(H3StreamState& st, std::string_view name, std::string_view value) {
  if (name != ":status" || value.size() != 3) return;
  std::uint16_t s = 0;
  // Builds the number digit by digit: "204" gives 2, then 20, then 204.
  for (char c : value) s = static_cast<std::uint16_t>(s * 10 + (c - '0'));
  st.status = s;
}

void H3Conn::on_end_headers(H3StreamState& st) {
  if (st.headers_done) return;  // trailers or a second header block carry nothing for us
  st.headers_done = true;
  st.wake.wake();
}

void H3Conn::on_end_stream(H3StreamState& st) {
  st.rx_eof = true;
  st.wake.wake();
}

// Marking the stream closed stops later drops from touching it in ngtcp2. A close before the end
// of the data is an error for the reader, and a sender that had not finished is stopped. The local
// pointer keeps the state alive past the erase.
void H3Conn::on_h3_stream_close(std::int64_t sid, std::uint64_t code) {
  auto st = find(sid);
  if (!st) return;
  st->closed = true;
  if (!st->rx_eof) {
    fail_stream(*st, TunnelError::h3_stream(fmt::format("stream closed (code 0x{:x})", code)));
  }
  st->send_stopped = st->send_stopped || !st->tx_fin;
  st->inbox.stop();
  st->wake.wake();
  streams_.erase(sid);
  streams_open_ = streams_.size();
}

void H3Conn::on_message_error(std::int64_t sid, std::uint64_t code, bool reset_write) {
  if (reset_write) {
    ngtcp2_conn_shutdown_stream_write(quic_->raw(), 0, sid, code);
  } else {
    ngtcp2_conn_shutdown_stream_read(quic_->raw(), 0, sid, code);
  }
  // With H3_NO_ERROR the shutdown is all that is wanted, so the response stays readable.
  if (code == H3_NO_ERROR) return;
  if (auto st = find(sid)) {
    fail_stream(*st, TunnelError::h3_stream(fmt::format("malformed response (code 0x{:x})", code)));
  }
}

// Hands nghttp3 pointers into the queued chunks, not copies, so they must remain in tx until
// on_acked removes them. tx_next counts the chunks already handed out. The end flag can go with
// the last chunks or alone; with nothing to give, the stream pauses until it is resumed.
nghttp3_ssize H3Conn::on_read_data(H3StreamState& st, nghttp3_vec* vec, std::size_t veccnt, std::uint32_t* pflags) {
  std::size_t n = 0;
  while (st.tx_next < st.tx.size() && n < veccnt) {
    const Bytes& b = st.tx[st.tx_next++];
    vec[n++] = {const_cast<std::uint8_t*>(b.data()), b.size()};
  }
  if (st.tx_next == st.tx.size() && st.tx_fin) {
    *pflags |= NGHTTP3_DATA_FLAG_EOF;
  } else if (n == 0) {
    st.tx_waiting_data = true;
    return NGHTTP3_ERR_WOULDBLOCK;
  }
  return static_cast<nghttp3_ssize>(n);
}

// Frees chunks that are fully acknowledged and remembers progress in the front one. With chunks of
// 1000 and 500, 400 already acknowledged and len 700, the first chunk's remaining 600 go and it is
// popped, the second gets 100, and tx_unacked falls from 1100 to 400. tx_next drops with each pop
// because it is an index into tx.
void H3Conn::on_acked(H3StreamState& st, std::uint64_t len) {
  st.tx_unacked -= std::min<std::size_t>(st.tx_unacked, len);
  st.inbox.set_held(st.tx_unacked);
  while (len > 0 && !st.tx.empty()) {
    const std::size_t rest = st.tx.front().size() - st.tx_acked_front;
    if (len < rest) {
      st.tx_acked_front += len;
      break;
    }
    len -= rest;
    st.tx.pop_front();
    st.tx_acked_front = 0;
    --st.tx_next;
  }
  st.wake.wake();
}

}  // namespace masque::core
