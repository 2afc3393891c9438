// The node's HTTP/2 side. Each connection runs serialised (on the node's one thread, or on a
// strand of its own where more threads run the context); nghttp2 callbacks record into per-stream
// state, and per-stream coroutines relay between the HTTP/2 stream and the target socket. Data
// received from a client is released to its windows only once written to the target, so a slow
// target (or --h2-stall-reads) closes the client's window instead of growing a buffer.
#include "h2_server.hpp"

#include <openssl/ssl.h>

#include <fstream>
#include <map>
#include <optional>

#include <nlohmann/json.hpp>

#include "masque/core/byte_queue.hpp"
#include "masque/internal/nghttp2.hpp"
#include "masque/core/padding.hpp"
#include "masque/core/socket_to_stream.hpp"
#include "masque/core/tls_stream.hpp"
#include "masque/core/varint.hpp"
#include "masque/internal/wake.hpp"

namespace masque::node {

namespace {

using core::ByteQueue;
using core::Bytes;
using core::use_nothrow;
using core::WakeSignal;

// Bytes queued towards a client before the target reader pauses.
constexpr std::size_t OUT_LIMIT = 256 * 1024;
constexpr std::size_t READ_CHUNK = 64 * 1024;
constexpr std::size_t WRITE_BATCH = 64 * 1024;
// The most a write in signal_write() sends; more goes through the writer's batches.
constexpr std::size_t INLINE_WRITE_MAX = 16 * 1024;
// Bytes read from a target per step.
constexpr std::size_t TARGET_READ = 64 * 1024;
// Windows the node offers: large enough that loopback bulk transfers are not window-bound.
constexpr std::uint32_t NODE_STREAM_WINDOW = 8 * 1024 * 1024;
// Four times the stream window, so four streams can each have a full window outstanding before the
// connection window holds a client back.
constexpr std::int32_t NODE_CONNECTION_WINDOW = 32 * 1024 * 1024;

// One request and its tunnel. The nghttp2 callbacks fill in and drain out, and the relay
// coroutines do the reverse. It is held through shared_ptr, so a coroutine can still test closed
// after the connection has dropped the stream from its map.
struct NodeStream {
  explicit NodeStream(const asio::any_io_executor& ex) : wake(ex) {}
  std::int32_t id = -1;
  WakeSignal wake;
  // Request header fields.
  std::string method, protocol, scheme, authority, path;
  std::optional<std::string> authorization;
  HeaderList headers;
  // Names of the fields that came as never-indexed literals.
  std::vector<std::string> never_indexed;
  bool udp = false;
  // From the client, not yet relayed (and not yet released to its windows).
  ByteQueue in;
  // Says only that nothing more will arrive; in may still hold bytes, which the relays deal with
  // before they act on the end.
  bool client_ended = false;
  // To the client, read by the data provider.
  ByteQueue out;
  // True while nghttp2 has stopped asking for this stream's data because read_data found out
  // empty; resume() clears it.
  bool deferred = false;
  bool target_ended = false;
  bool closed = false;
  std::optional<asio::ip::tcp::socket> tcp;
  std::optional<asio::ip::udp::socket> udp_socket;
  // One signal stands for new input, room in out, the client's end and closing, so a waiter has to
  // test its own condition again after waking.
  void notify() { wake.wake(); }
};

class NodeConn;

// Shared by the connections of one server. Both references point at the NodeCommon side, which
// therefore has to outlive the connections.
struct ServerShared {
  explicit ServerShared(NodeCommon& c) : common(c), opt(c.config()) {}
  NodeCommon& common;
  const NodeConfig& opt;
  std::mutex log_mu;  // guards the settings log file
};

class NodeConn : public std::enable_shared_from_this<NodeConn> {
 public:
  // Members are initialised in declaration order, so strand_ takes the executor before tls_ moves
  // the socket away. Declaring strand_ after tls_ would read a moved-from socket.
  NodeConn(asio::ip::tcp::socket sock, asio::ssl::context& ctx, std::shared_ptr<ServerShared> shared)
      : strand_(sock.get_executor()),
        tls_(std::move(sock), ctx),
        shared_(std::move(shared)),
        write_wake_(strand_),
        in_(READ_CHUNK) {}

  static asio::awaitable<void> run(std::shared_ptr<NodeConn> self);
  const asio::any_io_executor& executor() const { return strand_; }

  int on_begin_headers(const nghttp2_frame* frame);
  int on_header(const nghttp2_frame* frame, std::string_view name, std::string_view value, std::uint8_t flags);
  int on_frame_recv(const nghttp2_frame* frame);
  int on_data_chunk(std::int32_t id, const std::uint8_t* data, std::size_t len);
  int on_stream_close(std::int32_t id);
  // How much of the stream's queue the next DATA frame carries; send_data writes the frame
  // straight from the queue into the write batch.
  ssize_t read_data(std::int32_t id, std::size_t length, std::uint32_t* flags);
  int send_data(const nghttp2_frame& frame, const std::uint8_t* framehd, std::size_t length);

 private:
  static asio::awaitable<void> write_loop(std::shared_ptr<NodeConn> self);
  static asio::awaitable<void> serve_stream(std::shared_ptr<NodeConn> self, std::shared_ptr<NodeStream> st);
  asio::awaitable<void> tcp_up(std::shared_ptr<NodeStream> st);
  asio::awaitable<void> tcp_down(std::shared_ptr<NodeStream> st);
  asio::awaitable<void> udp_up(std::shared_ptr<NodeStream> st);
  asio::awaitable<void> udp_down(std::shared_ptr<NodeStream> st);
  asio::awaitable<bool> push_out(const std::shared_ptr<NodeStream>& st, Bytes data);

  std::shared_ptr<NodeStream> find(std::int32_t id) const {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }
  // While the writer waits and nghttp2 is not in a call from here, a small output (an answer,
  // a short message, a window update) is written in this call; anything else wakes the
  // writer, which gathers a batch.
  void signal_write() {
    if (!writer_idle_ || in_codec_ || !write_now()) write_wake_.wake();
  }
  bool write_now();
  // Appends frames to out_ up to about WRITE_BATCH.
  void produce();
  void respond(const std::shared_ptr<NodeStream>& st, int status, bool with_body);
  void resume(const std::shared_ptr<NodeStream>& st);
  void consume(std::int32_t id, std::size_t n);
  void close() { tls_.close(); }
  void log_settings(const nghttp2_frame* frame);

  // The connection's strand (the accepted socket's executor).
  asio::any_io_executor strand_;
  core::TlsStream tls_;
  std::shared_ptr<ServerShared> shared_;
  core::h2::SessionPtr ng_;
  std::map<std::int32_t, std::shared_ptr<NodeStream>> streams_;
  WakeSignal write_wake_;
  std::vector<std::uint8_t> in_;
  // Frames produced and not yet handed to TLS.
  std::vector<std::uint8_t> out_;
  bool done_ = false;
  // The writer waits for a wake-up, with nothing of its own in progress.
  bool writer_idle_ = false;
  // nghttp2 is in a call from here (its callbacks may ask for a write).
  bool in_codec_ = false;
  // A write made in signal_write() failed in TLS: the writer ends the connection.
  bool write_failed_ = false;
  nlohmann::json settings_log_ = nlohmann::json::object();
};

// The user pointer is the NodeConn that run() gave to the session. It is borrowed without a
// reference, since the session is a member of that same object.
NodeConn* conn_of(void* p) { return static_cast<NodeConn*>(p); }

int on_begin_headers_cb(nghttp2_session*, const nghttp2_frame* frame, void* u) {
  return conn_of(u)->on_begin_headers(frame);
}
int on_header_cb(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                 const std::uint8_t* value, std::size_t valuelen, std::uint8_t flags, void* u) {
  return conn_of(u)->on_header(frame, core::h2::as_view(name, namelen), core::h2::as_view(value, valuelen), flags);
}
int on_frame_recv_cb(nghttp2_session*, const nghttp2_frame* frame, void* u) { return conn_of(u)->on_frame_recv(frame); }
int on_data_chunk_cb(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                     void* u) {
  return conn_of(u)->on_data_chunk(id, data, len);
}
int on_stream_close_cb(nghttp2_session*, std::int32_t id, std::uint32_t, void* u) {
  return conn_of(u)->on_stream_close(id);
}
// The buffer nghttp2 offers is ignored: read_data only announces a length, and send_data moves the
// bytes afterwards.
ssize_t read_data_cb(nghttp2_session*, std::int32_t id, std::uint8_t*, std::size_t length, std::uint32_t* flags,
                     nghttp2_data_source*, void* u) {
  return conn_of(u)->read_data(id, length, flags);
}
int send_data_cb(nghttp2_session*, nghttp2_frame* frame, const std::uint8_t* framehd, std::size_t length,
                 nghttp2_data_source*, void* u) {
  return conn_of(u)->send_data(*frame, framehd, length);
}

constexpr core::h2::Callbacks SERVER_CALLBACKS{
    .on_begin_headers = on_begin_headers_cb,
    .on_header = on_header_cb,
    .on_frame_recv = on_frame_recv_cb,
    .on_data_chunk_recv = on_data_chunk_cb,
    .on_stream_close = on_stream_close_cb,
    .send_data = send_data_cb,
};

asio::awaitable<void> NodeConn::run(std::shared_ptr<NodeConn> self) {
  const auto hec = co_await self->tls_.handshake(asio::ssl::stream_base::server);
  if (hec) co_return;
  auto opt = core::h2::make_option();
  nghttp2_option_set_no_auto_window_update(opt.get(), 1);
  // The library's request checks refuse the four-field CONNECT form (:scheme and :path without
  // :protocol); serve_stream checks what the node needs itself.
  nghttp2_option_set_no_http_messaging(opt.get(), 1);
  auto cbs = core::h2::make_callbacks(SERVER_CALLBACKS);
  nghttp2_session* raw = nullptr;
  if (nghttp2_session_server_new2(&raw, cbs.get(), self.get(), opt.get()) != 0) co_return;
  self->ng_.reset(raw);
  const auto max_streams = static_cast<std::uint32_t>(self->shared_->opt.h2_max_streams);
  std::vector<nghttp2_settings_entry> iv{{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, max_streams},
                                         {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, NODE_STREAM_WINDOW}};
  if (!self->shared_->opt.h2_no_extended_connect) iv.push_back({NGHTTP2_SETTINGS_ENABLE_CONNECT_PROTOCOL, 1});
  nghttp2_submit_settings(raw, NGHTTP2_FLAG_NONE, iv.data(), iv.size());
  nghttp2_session_set_local_window_size(raw, NGHTTP2_FLAG_NONE, 0, NODE_CONNECTION_WINDOW);

  auto done = [](std::exception_ptr) {};
  asio::co_spawn(self->strand_, write_loop(self), std::move(done));
  for (;;) {
    auto [ec, n] = co_await self->tls_.read_some(self->in_);
    if (ec) break;
    self->in_codec_ = true;
    const auto taken = nghttp2_session_mem_recv(raw, self->in_.data(), n);
    self->in_codec_ = false;
    if (taken < 0) break;
    self->signal_write();
    if (self->done_) break;
  }
  self->done_ = true;
  self->close();
  self->signal_write();
  for (auto& [id, st] : self->streams_) {
    st->closed = true;
    if (st->tcp) st->tcp->close();
    if (st->udp_socket) st->udp_socket->close();
    st->notify();
  }
  self->streams_.clear();
}

void NodeConn::produce() {
  in_codec_ = true;
  while (out_.size() < WRITE_BATCH) {
    const std::uint8_t* data = nullptr;
    const auto n = nghttp2_session_mem_send(ng_.get(), &data);
    if (n <= 0) break;
    out_.insert(out_.end(), data, data + n);
  }
  in_codec_ = false;
}

bool NodeConn::write_now() {
  if (done_ || tls_.output_pending()) return false;
  produce();
  // The writer also ends a connection that has nothing left to do.
  const auto wants_io = [this] {
    return nghttp2_session_want_read(ng_.get()) != 0 || nghttp2_session_want_write(ng_.get()) != 0;
  };
  if (out_.empty()) return wants_io();
  // A bulk transfer's chunks go through the writer, which gathers them into batches.
  if (out_.size() > INLINE_WRITE_MAX) return false;
  auto [ec, all_sent] = tls_.write_now(out_);
  out_.clear();
  if (ec) write_failed_ = true;
  return all_sent && wants_io();
}

asio::awaitable<void> NodeConn::write_loop(std::shared_ptr<NodeConn> self) {
  while (!self->done_ && !self->write_failed_) {
    // Frames a write in signal_write() produced and left to the writer come first.
    self->produce();
    if (!self->out_.empty() || self->tls_.output_pending()) {
      const auto ec = co_await self->tls_.write(self->out_);
      self->out_.clear();
      if (ec) break;
      continue;
    }
    if (!nghttp2_session_want_read(self->ng_.get()) && !nghttp2_session_want_write(self->ng_.get())) break;
    self->writer_idle_ = true;
    struct Busy {
      bool& idle;
      ~Busy() { idle = false; }
    } busy{self->writer_idle_};
    co_await self->write_wake_.wait();
  }
  self->done_ = true;
  self->close();
}

int NodeConn::on_begin_headers(const nghttp2_frame* frame) {
  // Only HEADERS that open a request create state. Trailers also begin a header block and must not
  // replace the running stream.
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto st = std::make_shared<NodeStream>(strand_);
  st->id = frame->hd.stream_id;
  streams_[st->id] = st;
  return 0;
}

int NodeConn::on_header(const nghttp2_frame* frame, std::string_view name, std::string_view value, std::uint8_t flags) {
  auto st = find(frame->hd.stream_id);
  if (!st || frame->hd.type != NGHTTP2_HEADERS) return 0;
  // Both views are copied, as their memory belongs to nghttp2. The list keeps repeated fields in
  // order, while the named members below keep the last value.
  st->headers.emplace_back(name, value);
  if (flags & NGHTTP2_NV_FLAG_NO_INDEX) st->never_indexed.emplace_back(name);
  if (name == ":method")
    st->method = value;
  else if (name == ":protocol")
    st->protocol = value;
  else if (name == ":scheme")
    st->scheme = value;
  else if (name == ":authority")
    st->authority = value;
  else if (name == ":path")
    st->path = value;
  else if (name == "proxy-authorization")
    st->authorization = value;
  return 0;
}

// Adds one frame to the connection's JSON object and rewrites the whole file, so the second call
// still carries what the first recorded. With several connections, the last writer's object is
// what remains.
void NodeConn::log_settings(const nghttp2_frame* frame) {
  const auto& path = shared_->opt.h2_settings_log;
  if (!path) return;
  if (frame->hd.type == NGHTTP2_SETTINGS) {
    // The key is created even for a SETTINGS frame without entries, so on_frame_recv still counts
    // it as the first one.
    auto& list = settings_log_["settings"] = nlohmann::json::array();
    for (std::size_t i = 0; i < frame->settings.niv; ++i) {
      list.push_back({{"id", frame->settings.iv[i].settings_id}, {"value", frame->settings.iv[i].value}});
    }
  } else {
    settings_log_["connection_window_update"] = frame->window_update.window_size_increment;
  }
  // Connections run on different strands but share the temporary file name.
  std::lock_guard lk(shared_->log_mu);
  const auto tmp = *path + ".tmp";
  {
    // This scope closes and flushes the stream before the rename, so a reader of the final path
    // does not find a half-written file.
    std::ofstream f(tmp, std::ios::trunc);
    f << settings_log_.dump() << "\n";
  }
  std::filesystem::rename(tmp, std::filesystem::path(*path));
}

int NodeConn::on_frame_recv(const nghttp2_frame* frame) {
  const bool end_stream = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
  switch (frame->hd.type) {
    case NGHTTP2_SETTINGS:
      // The client's first SETTINGS, and its first connection WINDOW_UPDATE, describe its profile.
      if (!(frame->hd.flags & NGHTTP2_FLAG_ACK) && !settings_log_.contains("settings")) log_settings(frame);
      break;
    case NGHTTP2_WINDOW_UPDATE:
      if (frame->hd.stream_id == 0 && !settings_log_.contains("connection_window_update")) log_settings(frame);
      break;
    case NGHTTP2_HEADERS:
      if (auto st = find(frame->hd.stream_id)) {
        // The callback runs once the header block is complete, so serve_stream starts with the
        // full field list.
        if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
          auto done = [](std::exception_ptr) {};
          asio::co_spawn(strand_, serve_stream(shared_from_this(), st), std::move(done));
        }
        if (end_stream) {
          st->client_ended = true;
          st->notify();
        }
      }
      break;
    case NGHTTP2_DATA:
      // The chunks of this frame were delivered before this callback, so in already holds the last
      // payload when client_ended is set.
      if (end_stream) {
        if (auto st = find(frame->hd.stream_id)) {
          st->client_ended = true;
          st->notify();
        }
      }
      break;
    default:
      break;
  }
  return 0;
}

int NodeConn::on_data_chunk(std::int32_t id, const std::uint8_t* data, std::size_t len) {
  if (auto st = find(id)) {
    // Copied because data points into the connection's read buffer. Nothing is credited here, so
    // the client's window bounds how far in can grow.
    st->in.push(Bytes::copy(std::span(data, len)));
    st->notify();
  }
  return 0;
}

// Can run from inside mem_recv or mem_send. The error_code overloads keep a failing close from
// throwing through the C library.
int NodeConn::on_stream_close(std::int32_t id) {
  if (auto st = find(id)) {
    st->closed = true;
    boost::system::error_code ec;
    if (st->tcp) st->tcp->close(ec);
    if (st->udp_socket) st->udp_socket->close(ec);
    st->notify();
    streams_.erase(id);
  }
  return 0;
}

// Given a limit of 16384 and 5000 queued bytes, this announces 5000. An empty queue either defers
// the stream or, once the target has ended, finishes it with an empty DATA frame, so queued bytes
// go out before the end.
ssize_t NodeConn::read_data(std::int32_t id, std::size_t length, std::uint32_t* flags) {
  auto st = find(id);
  if (!st) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  if (st->out.empty()) {
    if (st->target_ended) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    st->deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
  return static_cast<ssize_t>(std::min(length, st->out.size()));
}

int NodeConn::send_data(const nghttp2_frame& frame, const std::uint8_t* framehd, std::size_t length) {
  auto st = find(frame.hd.stream_id);
  // read_data announced this length from the same queue, so the bytes should still be there;
  // otherwise only this stream fails, not the session.
  if (!st || st->out.size() < length) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  core::h2::append_data_frame(out_, frame, framehd, length, st->out);
  // The queue has shrunk, which may let a push_out waiting at OUT_LIMIT go on.
  st->notify();
  // Without the pause, one mem_send call could go on appending DATA frames far beyond the batch
  // size.
  return out_.size() >= WRITE_BATCH ? NGHTTP2_ERR_PAUSE : 0;
}

// Without a body the response HEADERS also end the stream. With one, nghttp2 asks read_data for
// the content, which finds the stream by id, so the source pointer stays null.
void NodeConn::respond(const std::shared_ptr<NodeStream>& st, int status, bool with_body) {
  const auto code = std::to_string(status);
  const nghttp2_nv nv[] = {core::h2::make_nv(":status", code)};
  nghttp2_data_provider prd{.source = {.ptr = nullptr}, .read_callback = read_data_cb};
  nghttp2_submit_response(ng_.get(), st->id, nv, 1, with_body ? &prd : nullptr);
  signal_write();
}

// Called after anything read_data should look at again: new bytes in out, or target_ended. The
// flag limits resume_data to streams that were really deferred.
void NodeConn::resume(const std::shared_ptr<NodeStream>& st) {
  if (st->deferred && !st->closed) {
    st->deferred = false;
    nghttp2_session_resume_data(ng_.get(), st->id);
  }
  signal_write();
}

// Returns n bytes to both the stream and the connection window. nghttp2 may queue a WINDOW_UPDATE
// for it, which is why the writer is woken.
void NodeConn::consume(std::int32_t id, std::size_t n) {
  if (done_ || n == 0) return;
  nghttp2_session_consume(ng_.get(), id, n);
  signal_write();
}

asio::awaitable<void> NodeConn::serve_stream(std::shared_ptr<NodeConn> self, std::shared_ptr<NodeStream> st) {
  auto& common = self->shared_->common;
  const auto& opt = self->shared_->opt;
  // Recorded before the checks, so refused requests appear too.
  common.recorder().connect("h2", st->headers, st->never_indexed);
  if (st->method != "CONNECT") co_return self->respond(st, 405, false);
  if (!common.authorized(st->authorization)) co_return self->respond(st, 407, false);
  st->udp = st->protocol == "connect-udp";
  if (!st->udp && !st->protocol.empty()) co_return self->respond(st, 501, false);
  if (st->udp && opt.udp_status) co_return self->respond(st, *opt.udp_status, false);
  if (!st->udp && opt.h2_status) co_return self->respond(st, *opt.h2_status, false);
  // Classic CONNECT names the target in :authority, and so does the four-field form.
  std::string authority = st->authority;
  if (st->udp) {
    auto hp = parse_udp_path(st->path);
    if (!hp) co_return self->respond(st, 400, false);
    authority = core::TargetAddr(*hp).display();
  }
  const auto target = common.dial_target(authority);

  ++common.stats().streams_total;
  ++common.stats().streams_open;
  // A destructor covers the later exits, a failed dial included. It refers to st->protocol and
  // target, so both have to outlive it; target is declared earlier for that reason.
  struct Count {
    NodeCommon& common;
    std::string_view protocol;
    const std::string& target;
    ~Count() {
      --common.stats().streams_open;
      common.recorder().stream_end("h2", protocol, target);
    }
  } count{common, st->protocol, target};

  if (st->udp) {
    auto sock = co_await NodeCommon::dial_udp(target);
    // The stream may have closed during the dial. on_stream_close had no socket to close then, so
    // the new one must not be installed.
    if (!sock || st->closed) co_return self->respond(st, 502, false);
    st->udp_socket.emplace(std::move(*sock));
    self->respond(st, 200, true);
    auto up = [self, st]() { return self->udp_up(st); };
    auto done = [](std::exception_ptr) {};
    asio::co_spawn(self->strand_, up(), std::move(done));
    // Awaited here rather than spawned, so the stream counts as open until the target-to-client
    // direction ends.
    co_await self->udp_down(st);
    co_return;
  }
  auto sock = co_await NodeCommon::dial(target);
  if (!sock || st->closed) co_return self->respond(st, 502, false);
  st->tcp.emplace(std::move(*sock));
  self->respond(st, 200, true);
  // With no tcp_up, nothing calls consume, so a client can send 8 MiB on the stream before its
  // window is used up.
  if (!opt.h2_stall_reads) {
    auto up = [self, st]() { return self->tcp_up(st); };
    auto done = [](std::exception_ptr) {};
    asio::co_spawn(self->strand_, up(), std::move(done));
  }
  co_await self->tcp_down(st);
}

// Client to target: padded frames (or plain bytes) written out, then released to the windows.
asio::awaitable<void> NodeConn::tcp_up(std::shared_ptr<NodeStream> st) {
  const auto frame_len = shared_->opt.padding;
  for (;;) {
    while (st->in.empty() && !st->client_ended && !st->closed) co_await st->wake.wait();
    if (st->closed) co_return;
    if (st->in.empty()) {
      boost::system::error_code ec;
      st->tcp->shutdown(asio::ip::tcp::socket::shutdown_send, ec);
      co_return;
    }
    const auto before = st->in.size();
    std::vector<Bytes> payloads;
    if (frame_len == 0) {
      payloads.push_back(st->in.take(st->in.size()));
    } else {
      while (auto p = core::cut_padded_frame(st->in, frame_len)) payloads.push_back(std::move(*p));
    }
    const auto taken = before - st->in.size();
    if (taken == 0) {
      // An incomplete frame: wait for more. A wake-up that nobody waits for is not remembered,
      // so the condition is checked again rather than waited for once.
      if (st->client_ended) co_return;
      const auto have = st->in.size();
      while (st->in.size() == have && !st->client_ended && !st->closed) co_await st->wake.wait();
      continue;
    }
    std::vector<asio::const_buffer> bufs;
    for (const auto& p : payloads) bufs.emplace_back(p.data(), p.size());
    if (co_await core::write_ready(*st->tcp, bufs)) co_return;
    consume(st->id, taken);
  }
}

// Tests the limit before adding, so out can pass it by one item: 262143 queued bytes still admit a
// full 65536-byte read. Returns false once the stream is closed.
asio::awaitable<bool> NodeConn::push_out(const std::shared_ptr<NodeStream>& st, Bytes data) {
  while (st->out.size() >= OUT_LIMIT && !st->closed) co_await st->wake.wait();
  if (st->closed) co_return false;
  st->out.push(std::move(data));
  resume(st);
  co_return true;
}

// The read buffer of tcp_down: one per thread, so an idle connection holds none.
std::span<std::uint8_t> target_read_buffer() {
  thread_local std::vector<std::uint8_t> buf(TARGET_READ);
  return buf;
}

// Target to client.
asio::awaitable<void> NodeConn::tcp_down(std::shared_ptr<NodeStream> st) {
  const auto frame_len = shared_->opt.padding;
  // A target just reached has most often sent nothing yet.
  bool drained = true;
  // Padded reads fill their frames in place.
  std::optional<core::PaddedReadRoom> room;
  if (frame_len > 0) room.emplace(frame_len, TARGET_READ);
  for (;;) {
    Bytes data;
    if (room) {
      auto [ec, frames] = co_await core::read_ready(*st->tcp, *room, drained);
      if (ec) break;
      data = std::move(frames);
    } else {
      auto [ec, got] = co_await core::read_ready(*st->tcp, target_read_buffer, drained);
      if (ec) break;
      data = Bytes::copy(got);
    }
    if (!co_await push_out(st, std::move(data))) co_return;
  }
  st->target_ended = true;
  resume(st);
}

asio::awaitable<void> NodeConn::udp_up(std::shared_ptr<NodeStream> st) {
  for (;;) {
    while (!st->closed) {
      const auto before = st->in.size();
      auto capsule = core::take_capsule(st->in);
      if (!capsule) break;
      // Credited as soon as the capsule leaves the queue, before the send, so that skipped capsule
      // types are returned to the windows as well.
      consume(st->id, before - st->in.size());
      auto payload = core::datagram_payload(*capsule);
      if (!payload) continue;  // other capsule types are skipped
      // The result is dropped: a failed send loses that datagram, as UDP allows, and the tunnel
      // goes on.
      co_await st->udp_socket->async_send(asio::buffer(payload->data(), payload->size()), use_nothrow);
    }
    // Reached with no complete capsule left, so a partial one at the client's end is discarded.
    // udp_down keeps running after this return.
    if (st->closed || st->client_ended) co_return;
    co_await st->wake.wait();
  }
}

asio::awaitable<void> NodeConn::udp_down(std::shared_ptr<NodeStream> st) {
  // Larger than the biggest UDP payload, so datagrams are not cut short.
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    auto [ec, n] = co_await st->udp_socket->async_receive(asio::buffer(buf), use_nothrow);
    // An ICMP port unreachable shows up as this error on a connected socket; the target may start
    // listening later, so it does not end the tunnel.
    if (ec == asio::error::connection_refused) continue;
    if (ec) co_return;
    if (!co_await push_out(st, core::encode_datagram_capsule(std::span(buf.data(), n)))) co_return;
  }
}

}  // namespace

struct H2Server::Impl {
  explicit Impl(asio::io_context& io, NodeCommon& common)
      : acceptor(io), tls(asio::ssl::context::tls_server), shared(std::make_shared<ServerShared>(common)) {}
  asio::ip::tcp::acceptor acceptor;
  asio::ssl::context tls;
  std::shared_ptr<ServerShared> shared;

  static asio::awaitable<void> accept_loop(std::shared_ptr<Impl> self) {
    auto& stats = self->shared->common.stats();
    for (;;) {
      auto [ec, sock] =
          co_await self->acceptor.async_accept(core::serial_executor(self->acceptor.get_executor()), use_nothrow);
      if (ec == asio::error::operation_aborted || !self->acceptor.is_open()) co_return;
      if (ec) continue;
      boost::system::error_code nd_ec;
      sock.set_option(asio::ip::tcp::no_delay(true), nd_ec);
      auto conn = std::make_shared<NodeConn>(std::move(sock), self->tls, self->shared);
      ++stats.connections_total;
      ++stats.connections_open;
      auto done = [&stats](std::exception_ptr) { --stats.connections_open; };
      asio::co_spawn(conn->executor(), NodeConn::run(conn), std::move(done));
    }
  }
};

namespace {

int select_h2(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
              void*) {
  unsigned char* selected = nullptr;
  // Without a common h2 entry the handshake goes on with no protocol selected, rather than failing
  // with an alert.
  if (nghttp2_select_next_protocol(&selected, outlen, in, inlen) != 1) return SSL_TLSEXT_ERR_NOACK;
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

std::expected<std::shared_ptr<H2Server>, std::string> H2Server::start(asio::io_context& io,
                                                                      asio::ip::tcp::endpoint addr,
                                                                      NodeCommon& common) {
  auto impl = std::make_shared<Impl>(io, common);
  boost::system::error_code ec;
  SSL_CTX* ctx = impl->tls.native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_alpn_select_cb(ctx, select_h2, nullptr);
  impl->tls.use_certificate_chain_file(common.config().cert, ec);
  if (!ec) impl->tls.use_private_key_file(common.config().key, asio::ssl::context::pem, ec);
  if (ec) return std::unexpected(fmt::format("h2 certificate: {}", ec.message()));
  // Each step runs only if the one before succeeded, so ec holds the first failure when it is
  // reported.
  impl->acceptor.open(addr.protocol(), ec);
  if (!ec) impl->acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(addr, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(fmt::format("h2 listen {}: {}", core::to_string(addr), ec.message()));
  auto done = [](std::exception_ptr) {};
  asio::co_spawn(io, Impl::accept_loop(impl), std::move(done));
  return std::shared_ptr<H2Server>(new H2Server(impl));
}

H2Server::~H2Server() {
  // Posted so that the acceptor is closed on its own executor. The captured pointer keeps Impl
  // alive until then, and the aborted accept ends accept_loop. Connections already accepted carry
  // on.
  asio::post(impl_->acceptor.get_executor(), [impl = impl_] {
    boost::system::error_code ec;
    impl->acceptor.close(ec);
  });
}

// Gives the port the system picked when start() was asked for port 0.
asio::ip::tcp::endpoint H2Server::local() const { return impl_->acceptor.local_endpoint(); }

}  // namespace masque::node
