// H2Conn: the handshake with the profile's SETTINGS, the nghttp2 trampolines, request streams that
// wait for the node's stream credit, and windows that open as readers take data.
#include "h2_client_conn.hpp"

#include <algorithm>

#include "masque/core/fingerprint.hpp"
#include "masque/core/log.hpp"

namespace masque::core {

namespace {

spdlog::logger& logger() { return log::get("masque_core::h2tun"); }

// A receiver takes at most about this much queued data per hop onto the strand; its window
// opens by the same amount, so this bounds what it holds beyond the stream window.
constexpr std::size_t RECV_BATCH = 256 * 1024;
// Received data that the streams of one session may hold for readers that do not take it. The
// connection window is given back as data arrives, so a stalled stream holds at most its own
// window and never freezes the others; beyond this total the stalled stream holding most is reset
// (receive_hold.hpp).
constexpr std::size_t SESSION_HOLD_LIMIT = 64 * 1024 * 1024;

// user_data is the `this` that handshake() gives to nghttp2_session_client_new2.
H2Conn* conn_of(void* user_data) { return static_cast<H2Conn*>(user_data); }

int on_header_cb(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                 const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user_data) {
  return conn_of(user_data)->on_header(frame, h2::as_view(name, namelen), h2::as_view(value, valuelen));
}
int on_frame_recv_cb(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  return conn_of(user_data)->on_frame_recv(frame);
}
int on_frame_send_cb(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  return conn_of(user_data)->on_frame_send(frame);
}
int on_data_chunk_cb(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data, std::size_t len,
                     void* user_data) {
  return conn_of(user_data)->on_data_chunk(stream_id, data, len);
}
int on_stream_close_cb(nghttp2_session*, std::int32_t stream_id, std::uint32_t code, void* user_data) {
  return conn_of(user_data)->on_stream_close(stream_id, code);
}
// The buffer argument is ignored: read_data only reports a length, and send_data writes the
// payload straight from the stream's queue.
ssize_t read_data_cb(nghttp2_session*, std::int32_t stream_id, std::uint8_t*, std::size_t length, std::uint32_t* flags,
                     nghttp2_data_source*, void* user_data) {
  return conn_of(user_data)->read_data(stream_id, length, flags);
}
int send_data_cb(nghttp2_session*, nghttp2_frame* frame, const std::uint8_t* framehd, std::size_t length,
                 nghttp2_data_source*, void* user_data) {
  return conn_of(user_data)->send_data(*frame, framehd, length);
}

// read_data_cb is not listed because nghttp2 takes it per request, through the data provider in
// open().
constexpr h2::Callbacks CLIENT_CALLBACKS{
    .on_header = on_header_cb,
    .on_frame_recv = on_frame_recv_cb,
    .on_frame_send = on_frame_send_cb,
    .on_data_chunk_recv = on_data_chunk_cb,
    .on_stream_close = on_stream_close_cb,
    .send_data = send_data_cb,
};

}  // namespace

// Connects, queues our settings, starts the driver and waits for the node's first SETTINGS. Queued
// frames leave only once drive() runs, so the wait has to come after the spawn.
asio::awaitable<Result<void>> H2Conn::handshake(SocketAddr addr, std::string server_name, bool alternate_profile) {
  if (auto r = co_await transport_.connect(addr, server_name); !r) co_return fail(r.error());
  // Anything that leaves this function early tears the transport down.
  struct Teardown {
    H2Transport* t;
    bool armed = true;
    ~Teardown() {
      if (armed) t->close();
    }
  } teardown{&transport_};

  auto opt = h2::make_option();
  // With this set nghttp2 reopens no receive window by itself. Bytes that are not handed back
  // through the consume calls shrink the window for good, until the node can send nothing more.
  nghttp2_option_set_no_auto_window_update(opt.get(), 1);
  // Pushes are refused by the library itself.
  nghttp2_option_set_max_reserved_remote_streams(opt.get(), 0);
  auto cbs = h2::make_callbacks(CLIENT_CALLBACKS);
  nghttp2_session* raw = nullptr;
  int rv = nghttp2_session_client_new2(&raw, cbs.get(), this, opt.get());
  if (rv != 0) co_return fail(TunnelError::other(fmt::format("h2 handshake: {}", h2::lib_error_text(rv))));
  ng_.reset(raw);
  const auto iv = h2::settings_entries(profile_h2_settings(alternate_profile));
  rv = nghttp2_submit_settings(ng_.get(), NGHTTP2_FLAG_NONE, iv.data(), iv.size());
  if (rv == 0) {
    rv = nghttp2_session_set_local_window_size(
        ng_.get(), NGHTTP2_FLAG_NONE, 0,
        static_cast<std::int32_t>(profile_h2_settings(alternate_profile).connection_window));
  }
  if (rv != 0) co_return fail(TunnelError::other(fmt::format("h2 handshake: {}", h2::lib_error_text(rv))));

  auto done = [](std::exception_ptr) {};
  // The driver gets a shared pointer, so the connection lives until the transport's run has ended,
  // even if the caller of handshake() goes away.
  asio::co_spawn(strand(), drive(shared_from_this()), std::move(done));
  while (state_ == H2State::Handshaking) co_await state_wake_.wait();
  // Only Closed fails here. A GOAWAY that came first leaves Draining, and open() then refuses
  // streams with that reason.
  if (state_ == H2State::Closed) {
    co_return fail(TunnelError::other(fmt::format("h2 handshake: {}", error_.value_or("connection closed"))));
  }
  teardown.armed = false;
  co_return Result<void>{};
}

// Static with `self` as a parameter, so that the coroutine frame owns the connection while it
// runs.
asio::awaitable<void> H2Conn::drive(std::shared_ptr<H2Conn> self) {
  co_await self->transport_.run(*self, self);
  self->end();
  if (self->error_) logger().debug("h2 connection driver finished: {}", *self->error_);
}

bool H2Conn::received(std::span<const std::uint8_t> data) {
  heard_.fetch_add(1, std::memory_order_relaxed);
  const auto rv = nghttp2_session_mem_recv(ng_.get(), data.data(), data.size());
  if (const auto len = std::exchange(pending_connection_consume_, 0); len != 0 && state_ != H2State::Closed) {
    nghttp2_session_consume_connection(ng_.get(), len);
  }
  for (auto [id, len] : std::exchange(pending_consume_, {})) consume(id, len);
  enforce_hold_limit();
  if (rv < 0) {
    set_error(h2::lib_error_text(static_cast<int>(rv)));
    return false;
  }
  return state_ != H2State::Closed;
}

// Decides whether the end of reading counts as an error. After a GOAWAY an end of file is quiet,
// but a connection reset is still recorded; after release() neither is.
void H2Conn::read_failed(const SystemError& ec) {
  // Our own close, a GOAWAY already seen, or an idle connection ending is a clean end.
  const bool quiet = release_requested_ || goaway_received_ || streams_.empty();
  // A TLS stream cut off without a close message is treated like a plain end of file.
  const bool eof = ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
  if (!(eof && quiet) && !release_requested_) set_error(eof ? "connection closed by the node" : ec.message());
}

// Fills `out` with frames up to about `limit`. The limit is tested between frames, so the last one
// may run past it. DATA frames are appended by send_data through batch_, other frames through the
// copy below.
bool H2Conn::produce(std::vector<std::uint8_t>& out, std::size_t limit) {
  batch_ = &out;
  batch_limit_ = limit;
  bool ok = true;
  while (out.size() < limit) {
    const std::uint8_t* data = nullptr;
    const auto n = nghttp2_session_mem_send(ng_.get(), &data);
    if (n < 0) {
      set_error(h2::lib_error_text(static_cast<int>(n)));
      ok = false;
      break;
    }
    if (n == 0) break;
    // Copied at once: nghttp2 keeps `data` valid only until the next call to mem_send.
    out.insert(out.end(), data, data + n);
  }
  // batch_ points at the caller's vector, so it must not outlast this call.
  batch_ = nullptr;
  return ok;
}

void H2Conn::write_failed(const SystemError& ec) {
  if (!release_requested_) set_error(ec.message());
}

// When nghttp2 wants neither, the session is over, for example after a GOAWAY with no stream left.
// Needs the session that handshake() creates.
bool H2Conn::wants_io() const { return nghttp2_session_want_read(ng_.get()) || nghttp2_session_want_write(ng_.get()); }

void H2Conn::set_error(std::string text) {
  // The first error wins, so a write failure after a GOAWAY does not hide the GOAWAY's code.
  if (!error_) error_ = std::move(text);
}

// The driver ended: every waiter learns it.
void H2Conn::end() {
  // Set before anyone is woken: a resumed waiter then sees Closed, and consume() and release()
  // leave the session alone.
  state_ = H2State::Closed;
  transport_.close();
  const std::string why = error_.value_or("connection closed");
  for (auto& [id, st] : streams_) {
    if (!st->closed) {
      st->closed = true;
      st->failure = why;
    }
    st->inbox.stop();
    st->notify();
  }
  // Drops only the map's references. Halves that still hold a stream find `closed`, the failure
  // text and any unread chunks in it.
  streams_.clear();
  streams_open_ = 0;
  state_wake_.wake();
  signal_write();
}

// state_wake_ and hold_ are built from transport_'s strand, so the class must declare transport_
// before them.
H2Conn::H2Conn(const asio::any_io_executor& ex, std::shared_ptr<asio::ssl::context> tls)
    : transport_(ex, std::move(tls)),
      state_wake_(transport_.strand()),
      hold_(transport_.strand(), SESSION_HOLD_LIMIT) {}

// Reopens the window of one stream only; the connection window was already credited in received().
// Crediting may queue a WINDOW_UPDATE, hence the write signal.
void H2Conn::consume(std::int32_t id, std::size_t n) {
  if (state_ == H2State::Closed || n == 0) return;
  nghttp2_session_consume_stream(ng_.get(), id, n);
  signal_write();
}

// Bookkeeping only: the stream's window stays as it is until consume(). n must not exceed
// unconsumed, which would wrap. `taken` tells data a reader took from data thrown away.
void H2Conn::release_held(H2Stream& st, std::size_t n, bool taken) {
  st.unconsumed -= n;
  hold_.shrank(st, n, taken, ReceiveHold<H2Stream>::Clock::now());
}

void H2Conn::enforce_hold_limit() {
  auto reset = [this](const std::shared_ptr<H2Stream>& st) {
    logger().debug("stream {} reset: its reader left {} bytes waiting, over the session's limit", st->id,
                   st->unconsumed);
    // The held bytes are dropped, not delivered. With `failure` set, on_data_chunk queues nothing
    // more for this stream and gives later data straight back.
    st->chunks.clear();
    release_held(*st, st->unconsumed, false);
    if (!st->failure) st->failure = "reset: the reader fell too far behind";
    if (!st->closed && state_ != H2State::Closed) {
      nghttp2_submit_rst_stream(ng_.get(), NGHTTP2_FLAG_NONE, st->id, NGHTTP2_CANCEL);
      signal_write();
    }
    st->notify();
  };
  // The second callback holds the connection weakly, so a pending one does not keep it alive.
  hold_.enforce(reset, [self = weak_from_this()] {
    if (auto c = self.lock()) c->enforce_hold_limit();
  });
}

std::optional<std::string> H2Conn::not_ready() const {
  switch (state_) {
    case H2State::Ready:
      return std::nullopt;
    case H2State::Handshaking:
      return "handshake not finished";
    case H2State::Draining:
      return "connection is going away";
    case H2State::Closed:
      return error_.value_or("connection closed");
  }
  return "connection closed";
}

// Starts an orderly close. The flag is set first, even without a session, so that errors caused by
// the close are not recorded. Draining makes open() refuse new streams while the GOAWAY goes out.
void H2Conn::release() {
  release_requested_ = true;
  if (state_ == H2State::Closed || !ng_) return;
  state_ = H2State::Draining;
  nghttp2_session_terminate_session(ng_.get(), NGHTTP2_NO_ERROR);
  signal_write();
}

// Each half of a stream reports its own end here. The stream is reset only when both are gone, so
// dropping the reader leaves the sender working. A repeated call for the receive side gives
// nothing back twice.
void H2Conn::drop(const std::shared_ptr<H2Stream>& st, bool send, bool recv) {
  if (send) st->send_dropped = true;
  if (recv && !st->recv_dropped) {
    st->recv_dropped = true;
    // Nobody reads any more: give the window back and let go of what was held.
    const auto held = st->unconsumed;
    release_held(*st, held, false);
    consume(st->id, held);
    st->chunks.clear();
  }
  if (st->send_dropped && st->recv_dropped && !st->closed && state_ != H2State::Closed) {
    nghttp2_submit_rst_stream(ng_.get(), NGHTTP2_FLAG_NONE, st->id, NGHTTP2_CANCEL);
    signal_write();
  }
}

// Keeps only :status, in pending_status until the whole HEADERS frame is in. "200" is read as 2,
// 20, 200. A character that is no digit fails this stream, not the connection.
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
      if ((frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) settings_received();
      break;
    case NGHTTP2_GOAWAY:
      goaway_received_ = true;
      if (frame->goaway.error_code != NGHTTP2_NO_ERROR) {
        set_error(fmt::format("GOAWAY received: {}", h2::http2_code_text(frame->goaway.error_code)));
      }
      // Draining stops new streams, while those already open carry on.
      if (state_ == H2State::Ready || state_ == H2State::Handshaking) state_ = H2State::Draining;
      state_wake_.wake();
      break;
    case NGHTTP2_HEADERS: {
      auto st = find(frame->hd.stream_id);
      if (!st) break;
      // Interim responses are skipped: a 103 is below 200 and is cleared, and the wait in open()
      // goes on until the 200 sets the status. Trailers carry no :status, so the final one stays.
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
      // The end is read from the frame, since an empty DATA frame yields no chunk. The frame's
      // chunks were queued before this, so nothing is cut off.
      if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
        if (auto st = find(frame->hd.stream_id)) {
          st->remote_ended = true;
          st->notify();
        }
      }
      break;
    case NGHTTP2_WINDOW_UPDATE:
      break;
    default:
      break;
  }
  return 0;
}

void H2Conn::settings_received() {
  // Read again with each SETTINGS frame, as a later one may change the value.
  peer_extended_connect_ =
      nghttp2_session_get_remote_settings(ng_.get(), NGHTTP2_SETTINGS_ENABLE_CONNECT_PROTOCOL) == 1;
  if (state_ == H2State::Handshaking) {
    state_ = H2State::Ready;
    state_wake_.wake();
  }
}

int H2Conn::on_frame_send(const nghttp2_frame* frame) {
  if (frame->hd.type == NGHTTP2_HEADERS) {
    // A request went out: one that waited for the node's stream credit got it.
    awaiting_stream_credit_ = false;
    // The exchange counts a stream once even if it sends HEADERS again. on_stream_close subtracts
    // only streams marked `sent`, so a request still held back never enters the count.
    if (auto st = find(frame->hd.stream_id); st && !std::exchange(st->sent, true)) ++streams_open_;
  }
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
  hold_.grew(st->unconsumed, len, [&] { return st; });
  st->unconsumed += len;
  st->notify();
  return 0;
}

int H2Conn::on_stream_close(std::int32_t stream_id, std::uint32_t code) {
  auto st = find(stream_id);
  if (!st) return 0;
  st->closed = true;
  // A close with NO_ERROR leaves `failure` unset, so readers take it as a plain end.
  if (code != NGHTTP2_NO_ERROR) st->failure = fmt::format("stream reset: {}", h2::http2_code_text(code));
  st->inbox.stop();
  st->notify();
  if (st->sent) --streams_open_;
  // A reader's own pointer keeps the stream alive, and next_chunk hands out the queued chunks
  // before it looks at `closed`.
  streams_.erase(stream_id);
  return 0;
}

// Tells nghttp2 how much the next DATA frame may carry: with 5000 bytes queued and a length of
// 16384 it answers 5000. The end of stream is reported only once the queue is empty, so finish()
// never cuts off data queued before it.
ssize_t H2Conn::read_data(std::int32_t stream_id, std::size_t length, std::uint32_t* flags) {
  auto st = find(stream_id);
  if (!st) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  if (st->out.empty()) {
    if (st->finish_requested) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    // nghttp2 stops asking after this until data_queued() resumes the stream.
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
  h2::append_data_frame(*batch_, frame, framehd, length, st->out);
  st->inbox.set_held(st->out.size());
  // Senders sleep only at or above the limit, so they are woken just when the queue drops below
  // it, not after each frame.
  if (before >= H2_SEND_QUEUE_LIMIT && st->out.size() < H2_SEND_QUEUE_LIMIT) st->notify();
  // A full batch goes to TLS before nghttp2 prepares more frames.
  return batch_->size() >= batch_limit_ ? NGHTTP2_ERR_PAUSE : 0;
}

// Sends a request and waits for its final status. On success the stream is returned open in both
// directions.
asio::awaitable<Result<std::shared_ptr<H2Stream>>> H2Conn::open(
    std::vector<std::pair<std::string, std::string>> headers, bool extended) {
  if (auto why = not_ready()) co_return fail(TunnelError::other(fmt::format("h2 not ready: {}", *why)));
  if (extended && !peer_extended_connect_) {
    co_return fail(TunnelError::other("h2 send_request: the node has not enabled extended CONNECT"));
  }
  auto st = std::make_shared<H2Stream>(strand());
  std::vector<nghttp2_nv> nva;
  for (const auto& [n, v] : headers) nva.push_back(h2::make_nv(n, v, n == PROXY_AUTHORIZATION));
  // The source pointer stays null because read_data finds the stream by its id. Having a provider
  // also keeps nghttp2 from ending the stream with the HEADERS frame.
  nghttp2_data_provider prd{.source = {.ptr = nullptr}, .read_callback = read_data_cb};
  const auto id = nghttp2_submit_request(ng_.get(), nullptr, nva.data(), nva.size(), &prd, nullptr);
  if (id < 0) {
    co_return fail(TunnelError::other(fmt::format("h2 send_request: {}", h2::lib_error_text(id))));
  }
  st->id = id;
  // nghttp2 holds a request back while as many of ours as the node allows are open.
  awaiting_stream_credit_ =
      streams_.size() >= nghttp2_session_get_remote_settings(ng_.get(), NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
  // Added after the credit test, which so counts the other streams only: with 100 allowed and 100
  // held, this one waits. It must be in the map before a frame goes out, since the callbacks look
  // it up by id.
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
  while (!st->status && !st->closed) co_await st->wake.wait();
  if (!st->status) {
    co_return fail(
        TunnelError::other(fmt::format("h2 response: {}", st->failure.value_or("stream closed before the response"))));
  }
  // Only 2xx opens a tunnel. A 407, say, becomes an error and the guard resets the stream.
  if (*st->status < 200 || *st->status > 299) {
    co_return fail(TunnelError::unexpected_status(static_cast<std::uint16_t>(*st->status)));
  }
  // Disarms the guard, as the caller now owns the stream.
  guard.st.reset();
  co_return st;
}

// Moves chunks from the inbox to the send queue. No sender waits here for a result, so a failure
// is stored in send_error for the next send or finish to report.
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
  // Resumed only when read_data deferred it: nghttp2 rejects resuming a stream that is not
  // deferred.
  if (st.deferred) {
    st.deferred = false;
    if (const int rv = nghttp2_session_resume_data(ng_.get(), st.id); rv != 0) return h2::lib_error_text(rv);
  }
  signal_write();
  return std::nullopt;
}

asio::awaitable<std::optional<H2Conn::SendProblem>> H2Conn::push(std::shared_ptr<H2Stream> st, Bytes data) {
  // Chunks handed over earlier go first, which keeps the bytes in order.
  absorb(*st);
  for (;;) {
    if (st->send_error) co_return SendProblem{SendProblem::SendData, *st->send_error};
    if (st->failure) co_return SendProblem{SendProblem::Capacity, *st->failure};
    if (st->closed || st->finish_requested) co_return SendProblem{SendProblem::Closed, "stream closed"};
    // The size is tested before the push, so one chunk may take the queue past the limit. After
    // each wake the error checks run again, since the stream may have ended meanwhile.
    if (st->out.size() < H2_SEND_QUEUE_LIMIT) break;
    co_await st->wake.wait();
  }
  st->out.push(std::move(data));
  if (auto why = data_queued(*st)) co_return SendProblem{SendProblem::SendData, std::move(*why)};
  co_return std::nullopt;
}

asio::awaitable<Result<void>> H2Conn::send(std::shared_ptr<H2Stream> st, Bytes data) {
  // Empty data succeeds without a look at the stream's state.
  if (data.empty()) co_return Result<void>{};
  auto problem = co_await push(std::move(st), std::move(data));
  if (!problem) co_return Result<void>{};
  switch (problem->kind) {
    case SendProblem::Closed:
      co_return fail(TunnelError::other("h2 stream closed"));
    case SendProblem::Capacity:
      co_return fail(TunnelError::other(fmt::format("h2 capacity: {}", problem->text)));
    case SendProblem::SendData:
      break;
  }
  co_return fail(TunnelError::other(fmt::format("h2 send_data: {}", problem->text)));
}

asio::awaitable<Result<void>> H2Conn::finish(std::shared_ptr<H2Stream> st) {
  absorb(*st);
  if (st->send_error) co_return fail(TunnelError::other(fmt::format("h2 finish: {}", *st->send_error)));
  if (st->failure) co_return fail(TunnelError::other(fmt::format("h2 finish: {}", *st->failure)));
  if (st->closed || st->finish_requested) co_return fail(TunnelError::other("h2 finish: stream closed"));
  // Only a mark: read_data ends the stream once the queue has drained. A second finish() fails on
  // the check above.
  st->finish_requested = true;
  st->inbox.stop();
  if (auto why = data_queued(*st)) co_return fail(TunnelError::other(fmt::format("h2 finish: {}", *why)));
  co_return Result<void>{};
}

// Waits for the next non-empty chunk; an empty optional means the end. Queued chunks come before
// any end or failure, so data that arrived ahead of a close is still delivered.
asio::awaitable<std::expected<std::optional<Bytes>, std::string>> H2Conn::next_chunk(std::shared_ptr<H2Stream> st) {
  for (;;) {
    if (!st->chunks.empty()) {
      auto chunk = std::move(st->chunks.front());
      st->chunks.pop_front();
      release_held(*st, chunk.size(), true);
      // Released before the data is relayed: the window follows the reader, not the relay.
      consume(st->id, chunk.size());
      if (chunk.empty()) continue;
      co_return std::optional<Bytes>(std::move(chunk));
    }
    if (st->remote_ended) co_return std::optional<Bytes>();
    if (st->failure) co_return std::unexpected(*st->failure);
    if (st->closed) co_return std::optional<Bytes>();
    co_await st->wake.wait();
  }
}

// Waits for the first chunk only, then adds what is already queued. An empty vector means the end
// of the stream. The total may pass RECV_BATCH by part of the last chunk: at 250 KiB a further 16
// KiB chunk is still taken.
asio::awaitable<Result<std::vector<Bytes>>> H2Conn::recv(std::shared_ptr<H2Stream> st) {
  auto first = co_await next_chunk(st);
  if (!first) co_return fail(TunnelError::other(fmt::format("h2 recv_data: {}", first.error())));
  std::vector<Bytes> out;
  if (!*first) co_return out;
  std::size_t taken = (*first)->size();
  out.push_back(std::move(**first));
  std::size_t released = 0;
  while (!st->chunks.empty() && taken < RECV_BATCH) {
    auto chunk = std::move(st->chunks.front());
    st->chunks.pop_front();
    release_held(*st, chunk.size(), true);
    released += chunk.size();
    if (chunk.empty()) continue;
    taken += chunk.size();
    out.push_back(std::move(chunk));
  }
  // One credit for the whole batch. The first chunk is not in `released`, because next_chunk has
  // already given it back.
  if (released != 0) consume(st->id, released);
  co_return out;
}

}  // namespace masque::core
