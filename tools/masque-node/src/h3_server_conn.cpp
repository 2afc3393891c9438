// H3ServerConn: control and QPACK streams, request streams read with our own framing, CONNECT and
// connect-udp answered, the relay's stream halves and the HTTP/3 datagrams of UDP flows.
#include "h3_server_conn.hpp"

#include <cstring>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "masque/core/async.hpp"
#include "masque/core/log.hpp"
#include "masque/core/varint.hpp"

namespace masque::node {

namespace {

using core::Bytes;
using core::TunnelError;

// Size of the single DATA frame the big-frame fault sends before relaying.
constexpr std::size_t BIG_FRAME_SIZE = 1 << 20;
// A reserved frame type (0x1f * N + 0x21) that receivers must skip.
constexpr std::uint64_t RESERVED_FRAME_TYPE = 0x1f * 3 + 0x21;

// The two low bits of a QUIC stream id give initiator and direction: 0, 4 and 8 are bidirectional
// streams of the client, 2, 6 and 10 its unidirectional ones.
bool client_bidi(std::int64_t sid) { return (sid & 0x3) == 0; }
bool client_uni(std::int64_t sid) { return (sid & 0x3) == 2; }

Bytes frame(std::uint64_t type, std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out;
  h3::append_frame_header(out, type, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
  return Bytes::take(std::move(out));
}

// Gives the header alone, so that send() can queue a payload behind it without copying the
// payload.
Bytes frame_header(std::uint64_t type, std::uint64_t length) {
  std::vector<std::uint8_t> out;
  h3::append_frame_header(out, type, length);
  return Bytes::take(std::move(out));
}

// Write side of a stream as the relay sees it. It shares ownership of connection and stream, and
// its destruction makes drop_send() reset the stream unless finish() came first.
class NodeSendHalf final : public core::TunnelSendHalf {
 public:
  NodeSendHalf(std::shared_ptr<H3ServerConn> c, std::shared_ptr<NodeStream> st)
      : c_(std::move(c)), st_(std::move(st)) {}
  ~NodeSendHalf() override { c_->drop_send(*st_); }
  asio::awaitable<core::Result<void>> send(Bytes data) override { return c_->send(st_, std::move(data)); }
  asio::awaitable<core::Result<void>> finish() override { return c_->finish(st_); }

 private:
  std::shared_ptr<H3ServerConn> c_;
  std::shared_ptr<NodeStream> st_;
};

// Read side of the same stream. Its destruction gives back the credit for unread bytes and, before
// the end of the request, tells the client to stop sending.
class NodeRecvHalf final : public core::TunnelRecvHalf {
 public:
  NodeRecvHalf(std::shared_ptr<H3ServerConn> c, std::shared_ptr<NodeStream> st)
      : c_(std::move(c)), st_(std::move(st)) {}
  ~NodeRecvHalf() override { c_->drop_recv(*st_); }
  asio::awaitable<core::Result<std::optional<Bytes>>> recv() override { return c_->recv(st_); }
  std::optional<Bytes> try_recv() override { return c_->try_recv(*st_); }

 private:
  std::shared_ptr<H3ServerConn> c_;
  std::shared_ptr<NodeStream> st_;
};

}  // namespace

StreamCount::StreamCount(Stats& stats) : s_(&stats) {
  ++stats.streams_open;
  ++stats.streams_total;
}

StreamCount::~StreamCount() {
  if (s_) --s_->streams_open;
}

std::optional<Fault> parse_fault(std::string_view mode) {
  if (mode == "reset") return Fault::Reset;
  if (mode == "bad-status") return Fault::BadStatus;
  if (mode == "unknown-frames") return Fault::UnknownFrames;
  if (mode == "big-frame") return Fault::BigFrame;
  if (mode == "empty-data") return Fault::EmptyData;
  if (mode == "garbage") return Fault::Garbage;
  if (mode == "capsules") return Fault::Capsules;
  return std::nullopt;
}

void TxQueue::push(Bytes b) {
  // With empty buffers left out, each queued buffer has bytes in it and fill() offers no empty
  // vector.
  if (b.empty()) return;
  unacked += b.size();
  bufs.push_back(std::move(b));
}

// A fin that is still to be sent counts as pending even when no bytes are left.
bool TxQueue::pending() const {
  if (shut) return false;
  return next < bufs.size() || (fin && !fin_sent);
}

// Offers unsent bytes without consuming them; advance() does that once the QUIC layer says how
// much it took. With buffers of 10, 20 and 30 bytes, next 1, next_off 5 and room for one vector,
// it gives the last 15 bytes of the second buffer and sets all to false.
std::size_t TxQueue::fill(ngtcp2_vec* vec, std::size_t veccnt, bool& all) const {
  std::size_t n = 0;
  std::size_t i = next, off = next_off;
  for (; i < bufs.size() && n < veccnt; ++i, off = 0) {
    vec[n++] = {const_cast<std::uint8_t*>(bufs[i].data()) + off, bufs[i].size() - off};
  }
  // Also true when nothing is left to send, which lets next_send() offer a fin with no data.
  all = i == bufs.size();
  return n;
}

// Moves the send position only: the bytes must stay in place until they are acknowledged, because
// they may have to be retransmitted. For buffers of 10 and 20 bytes, advancing 14 from the start
// leaves next 1 and next_off 4.
void TxQueue::advance(std::size_t n) {
  while (n > 0 && next < bufs.size()) {
    const std::size_t rest = bufs[next].size() - next_off;
    if (n < rest) {
      next_off += n;
      return;
    }
    n -= rest;
    ++next;
    next_off = 0;
  }
}

// Frees buffers from the front as acknowledgements arrive. With buffers of 10 and 20 bytes, an ack
// of 14 drops the first and sets acked_front to 4; a further 16 drops the second.
void TxQueue::ack(std::size_t n) {
  unacked -= std::min(unacked, n);
  while (n > 0 && !bufs.empty()) {
    const std::size_t rest = bufs.front().size() - acked_front;
    if (n < rest) {
      acked_front += n;
      return;
    }
    n -= rest;
    bufs.pop_front();
    acked_front = 0;
    // next is an index into bufs, so it shifts down with each buffer removed from the front.
    if (next > 0) --next;
  }
}

H3ServerConn::H3ServerConn(std::shared_ptr<quic::QuicConn> quic, NodeCommon& common)
    : quic_(std::move(quic)), common_(common) {
  // Static table only: no dynamic table, no blocked streams.
  nghttp3_qpack_encoder_new(&encoder_, 0, nghttp3_mem_default());
  // The SETTINGS sent in handshake_completed() name neither QPACK limit, and both default to 0, so
  // the client is held to the same zeros.
  nghttp3_qpack_decoder_new(&decoder_, 0, 0, nghttp3_mem_default());
}

H3ServerConn::~H3ServerConn() {
  nghttp3_qpack_encoder_del(encoder_);
  nghttp3_qpack_decoder_del(decoder_);
}

std::shared_ptr<NodeStream> H3ServerConn::find(std::int64_t sid) {
  auto it = streams_.find(sid);
  return it == streams_.end() ? nullptr : it->second;
}

NodeStream* H3ServerConn::peek(std::int64_t sid) {
  auto it = streams_.find(sid);
  return it == streams_.end() ? nullptr : it->second.get();
}

// Opens the stream's window and the one all streams share. Leaving out the second would in time
// stall the whole connection.
void H3ServerConn::credit(std::int64_t sid, std::size_t n) {
  if (n == 0 || closed_) return;
  ngtcp2_conn_extend_max_stream_offset(quic_->raw(), sid, n);
  ngtcp2_conn_extend_max_offset(quic_->raw(), n);
}

void H3ServerConn::schedule(NodeStream& st) {
  // The scheduled flag keeps a stream in ready_ at most once. A blocked stream comes back through
  // extend_max_stream_data().
  if (st.tx.scheduled || !st.tx.pending() || st.tx.blocked) return;
  st.tx.scheduled = true;
  ready_.push_back(st.id);
}

void H3ServerConn::fail_stream(NodeStream& st, std::uint64_t code, std::string why) {
  // The first error stays, as the later ones tend to be its consequences.
  if (!st.error) st.error = std::move(why);
  // Unread bytes still occupy the connection window, so their credit is returned before they are
  // thrown away.
  credit(st.id, st.rx_bytes);
  st.rx.clear();
  st.rx_bytes = 0;
  st.tx.shut = true;
  // This only marks both directions for shutdown; the frames leave with the next flush.
  if (!closed_ && !st.closed) ngtcp2_conn_shutdown_stream(quic_->raw(), 0, st.id, code);
  st.wake.wake();
}

void H3ServerConn::close_connection(std::uint64_t code, std::string why) {
  quic_->close_on_app_error(code, TunnelError::quic_connection(std::move(why)));
}

// Opens the server's control stream, whose first bytes must be the stream type followed by the
// SETTINGS frame.
void H3ServerConn::handshake_completed() {
  std::int64_t sid = -1;
  if (ngtcp2_conn_open_uni_stream(quic_->raw(), &sid, nullptr) != 0) {
    return close_connection(h3::H3_INTERNAL_ERROR, "cannot open the control stream");
  }
  auto st = std::make_shared<NodeStream>(quic_->strand());
  st->id = sid;
  std::vector<std::uint8_t> b;
  core::encode_varint(h3::STREAM_CONTROL, b);
  std::vector<std::uint8_t> settings;
  core::encode_varint(h3::SETTINGS_MAX_FIELD_SECTION_SIZE, settings);
  core::encode_varint(h3::MAX_HEADERS_FRAME, settings);
  // connect-udp with HTTP/3 datagrams: extended CONNECT, and datagrams over QUIC DATAGRAM frames.
  if (!common_.config().h3_no_datagrams) {
    for (const auto id : {core::H3_SETTINGS_ENABLE_CONNECT_PROTOCOL, core::H3_SETTINGS_H3_DATAGRAM}) {
      core::encode_varint(id, settings);
      core::encode_varint(1, settings);
    }
  }
  // The settings are built in a buffer of their own because the frame header in front of them
  // needs their length.
  h3::append_frame_header(b, h3::FRAME_SETTINGS, settings.size());
  b.insert(b.end(), settings.begin(), settings.end());
  st->tx.push(Bytes::take(std::move(b)));
  // next_send() and the acknowledgement callback look streams up in this map, so the control
  // stream has to be in it too.
  streams_[sid] = st;
  schedule(*st);
}

class H3ServerConn::RequestSink final : public h3::RequestReader::Sink {
 public:
  RequestSink(H3ServerConn& c, const std::shared_ptr<NodeStream>& st) : c_(c), st_(st) {}
  void on_headers(std::span<const std::uint8_t> block) override {
    std::vector<std::string> never_indexed;
    auto headers = c_.decode_headers(st_->id, block, never_indexed);
    if (!headers) {
      c_.fail_stream(*st_, h3::QPACK_DECOMPRESSION_FAILED, "bad field section");
      return;
    }
    c_.handle_request(st_, *headers, never_indexed);
  }
  void on_data(std::span<const std::uint8_t> payload) override {
    if (st_->error || st_->recv_dropped) {
      c_.credit(st_->id, payload.size());
      return;
    }
    st_->rx_bytes += payload.size();
    while (!payload.empty()) {
      if (st_->rx.empty() || st_->rx.back().size() >= NODE_RECV_CHUNK) {
        st_->rx.emplace_back().reserve(NODE_RECV_CHUNK);
      }
      auto& back = st_->rx.back();
      const std::size_t n = std::min(payload.size(), NODE_RECV_CHUNK - back.size());
      back.insert(back.end(), payload.begin(), payload.begin() + static_cast<long>(n));
      payload = payload.subspan(n);
    }
    st_->wake.wake();
  }

 private:
  H3ServerConn& c_;
  // The caller's, which outlives the sink: no count of its own for every packet.
  const std::shared_ptr<NodeStream>& st_;
};

// Decodes one complete field section, or gives nothing if it is malformed. Names of fields marked
// never-indexed are also added to never_indexed, which the recorder gets.
std::optional<HeaderList> H3ServerConn::decode_headers(std::int64_t sid, std::span<const std::uint8_t> block,
                                                       std::vector<std::string>& never_indexed) {
  nghttp3_qpack_stream_context* sctx = nullptr;
  if (nghttp3_qpack_stream_context_new(&sctx, sid, nghttp3_mem_default()) != 0) return std::nullopt;
  HeaderList out;
  bool ok = false;
  const std::uint8_t* p = block.data();
  std::size_t left = block.size();
  for (;;) {
    nghttp3_qpack_nv nv;
    std::uint8_t flags = 0;
    // One call yields at most one field, so the loop goes on until the final flag. The last
    // argument says that the block is complete and no more input will follow.
    const auto n = nghttp3_qpack_decoder_read_request(decoder_, sctx, &nv, &flags, p, left, 1);
    if (n < 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
    if (flags & NGHTTP3_QPACK_DECODE_FLAG_EMIT) {
      auto name = nghttp3_rcbuf_get_buf(nv.name);
      auto value = nghttp3_rcbuf_get_buf(nv.value);
      out.emplace_back(std::string(reinterpret_cast<const char*>(name.base), name.len),
                       std::string(reinterpret_cast<const char*>(value.base), value.len));
      if (nv.flags & NGHTTP3_NV_FLAG_NEVER_INDEX) never_indexed.push_back(out.back().first);
      // An emitted field comes with a reference to its name and its value. Both must be released
      // after the copy, or they leak.
      nghttp3_rcbuf_decref(nv.name);
      nghttp3_rcbuf_decref(nv.value);
    }
    if (flags & NGHTTP3_QPACK_DECODE_FLAG_FINAL) {
      ok = true;
      break;
    }
    // A reference into a dynamic table we never offered, or input that ends early.
    if ((flags & NGHTTP3_QPACK_DECODE_FLAG_BLOCKED) || (n == 0 && !(flags & NGHTTP3_QPACK_DECODE_FLAG_EMIT))) break;
  }
  // Failures leave the loop by break rather than return, so that the stream context is freed on
  // each path.
  nghttp3_qpack_stream_context_del(sctx);
  if (!ok) return std::nullopt;
  return out;
}

void H3ServerConn::respond(NodeStream& st, std::string_view status, bool fin) {
  const nghttp3_nv nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(":status")),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(status.data())), 7, status.size(),
                      NGHTTP3_NV_FLAG_NONE};
  nghttp3_buf pbuf, rbuf, ebuf;
  nghttp3_buf_init(&pbuf);
  nghttp3_buf_init(&rbuf);
  nghttp3_buf_init(&ebuf);
  const int rv = nghttp3_qpack_encoder_encode(encoder_, &pbuf, &rbuf, &ebuf, st.id, &nv, 1);
  if (rv == 0) {
    // The encoder writes the section prefix to a buffer of its own, and it has to precede the
    // fields. ebuf is for encoder stream instructions, which a table of capacity 0 does not
    // produce.
    std::vector<std::uint8_t> section(pbuf.pos, pbuf.last);
    section.insert(section.end(), rbuf.pos, rbuf.last);
    st.tx.push(frame(h3::FRAME_HEADERS, section));
    if (fin) st.tx.fin = true;
    schedule(st);
  }
  const auto* mem = nghttp3_mem_default();
  nghttp3_buf_free(&pbuf, mem);
  nghttp3_buf_free(&rbuf, mem);
  nghttp3_buf_free(&ebuf, mem);
  if (rv != 0) fail_stream(st, h3::H3_INTERNAL_ERROR, "encoding the response failed");
}

void H3ServerConn::answer_and_end(NodeStream& st, std::string_view status) {
  respond(st, status, true);
  quic_->flush();
}

void H3ServerConn::client_settings(const core::H3Settings& settings) {
  client_settings_seen_ = true;
  common_.recorder().settings("h3", settings);
  // Decides in udp_down() whether UDP payloads go out as QUIC datagrams or as capsules on the
  // stream.
  client_datagrams_ = core::h3_setting(settings, core::H3_SETTINGS_H3_DATAGRAM) == 1;
}

void H3ServerConn::handle_request(const std::shared_ptr<NodeStream>& st, const HeaderList& headers,
                                  const std::vector<std::string>& never_indexed) {
  StreamCount count(common_.stats());
  common_.recorder().connect("h3", headers, never_indexed);
  std::string_view method, authority, protocol, scheme, path;
  std::optional<std::string> auth;
  for (const auto& [n, v] : headers) {
    if (n == ":method") method = v;
    if (n == ":authority") authority = v;
    if (n == ":protocol") protocol = v;
    if (n == ":scheme") scheme = v;
    if (n == ":path") path = v;
    if (n == core::PROXY_AUTHORIZATION) auth = v;
  }
  const auto finish_with = [&](std::string_view status) { answer_and_end(*st, status); };
  if (method != "CONNECT" || authority.empty()) return finish_with("400");
  if (!common_.authorized(auth)) return finish_with("407");
  // The fields are not kept: an idle stream holds only what its coroutine needs.
  if (!protocol.empty()) {
    asio::co_spawn(quic_->strand(),
                   serve_udp(st, std::string(protocol), std::string(scheme), std::string(path), std::move(count)),
                   asio::detached);
    return;
  }
  const auto status = common_.config().h3_status.value_or(200);
  if (status < 200 || status > 299) return finish_with(std::to_string(status));
  const std::string named(authority);
  if (auto mode = common_.fault_for(named)) st->fault = parse_fault(*mode).value_or(Fault::None);
  if (st->fault == Fault::BadStatus) return finish_with("2x0");
  asio::co_spawn(quic_->strand(), serve_connect(st, common_.dial_target(named), status, std::move(count)),
                 asio::detached);
}

asio::awaitable<void> H3ServerConn::serve_connect(std::shared_ptr<NodeStream> st, std::string target, int status,
                                                  StreamCount count) {
  auto self = shared_from_this();
  auto dialled = co_await NodeCommon::dial(std::move(target));
  if (st->error || closed_) co_return;
  if (!dialled) co_return answer_and_end(*st, "502");
  respond(*st, std::to_string(status), false);
  switch (st->fault) {
    case Fault::Reset:
      fail_stream(*st, h3::H3_INTERNAL_ERROR, "reset on purpose");
      quic_->flush();
      co_return;
    case Fault::Garbage: {
      // Bytes that are no valid frame sequence: a SETTINGS frame on a request stream.
      static constexpr std::uint8_t junk[] = {0x04, 0x04, 0xde, 0xad, 0xbe, 0xef, 0xff, 0xff};
      st->tx.push(Bytes::copy(junk));
      schedule(*st);
      quic_->flush();
      co_return;
    }
    case Fault::BigFrame:
      st->tx.push(frame(h3::FRAME_DATA, std::vector<std::uint8_t>(BIG_FRAME_SIZE, 'x')));
      schedule(*st);
      break;
    default:
      break;
  }
  quic_->flush_first();
  core::TunnelStream stream(std::make_unique<NodeSendHalf>(self, st), std::make_unique<NodeRecvHalf>(self, st));
  // This coroutine ends here: an idle stream holds only the relay's own frames, and the relay
  // holds the count. The relay starts once the answer has left: a dial that was done at once
  // ran inside the CONNECT's packet, whose answer goes out after it.
  asio::post(quic_->strand(), [this, self, target = std::move(*dialled), stream = std::move(stream),
                               count = std::make_shared<StreamCount>(std::move(count))]() mutable {
    common_.start_relay(quic_->strand(), std::move(target), std::move(stream), std::move(count));
  });
}

asio::awaitable<void> H3ServerConn::serve_udp(std::shared_ptr<NodeStream> st, std::string protocol, std::string scheme,
                                              std::string path, [[maybe_unused]] StreamCount count) {
  auto self = shared_from_this();
  const auto finish_with = [&](std::string_view status) { answer_and_end(*st, status); };
  // Extended CONNECT exists only where the SETTINGS announced it.
  if (common_.config().h3_no_datagrams || scheme != "https") co_return finish_with("400");
  if (protocol != "connect-udp") co_return finish_with("501");
  const auto hp = parse_udp_path(path);
  if (!hp) co_return finish_with("400");
  if (const auto status = common_.config().udp_status) co_return finish_with(std::to_string(*status));
  const auto named = core::TargetAddr(*hp).display();
  const auto target = common_.dial_target(named);
  if (auto mode = common_.fault_for(named)) st->fault = parse_fault(*mode).value_or(Fault::None);
  auto sock = co_await NodeCommon::dial_udp(target);
  if (st->error || closed_) co_return;
  if (!sock) co_return finish_with("502");
  st->udp_socket.emplace(std::move(*sock));
  respond(*st, "200", false);
  quic_->flush();
  struct End {
    NodeCommon& common;
    const std::string& target;
    ~End() { common.recorder().stream_end("h3", "connect-udp", target); }
  } end{common_, target};
  using namespace asio::experimental::awaitable_operators;
  auto up = [&] { return udp_up(st); };
  auto down = [&] { return udp_down(st); };
  co_await core::serialised(up() || down());
  SystemError ignored;
  st->udp_socket->close(ignored);
  if (!st->error && !st->tx.shut && !closed_) co_await finish(st);
}

// Sends client payloads to the target, from three sources in turn: queued QUIC datagrams, capsules
// already complete, then more stream bytes for the capsule parser.
asio::awaitable<void> H3ServerConn::udp_up(std::shared_ptr<NodeStream> st) {
  for (;;) {
    if (st->error) co_return;
    std::optional<Bytes> payload;
    if (!st->datagrams.empty()) {
      payload = std::move(st->datagrams.front());
      st->datagrams.pop_front();
    } else if (!(payload = st->capsules.next())) {
      if (auto chunk = try_recv(*st)) {
        // A chunk may complete no capsule or several, so the loop starts over instead of expecting
        // a payload.
        st->capsules.push(std::move(*chunk));
        continue;
      }
    }
    if (payload) {
      // The result is ignored: a failed send loses one datagram and leaves the tunnel open.
      co_await st->udp_socket->async_send(asio::buffer(payload->data(), payload->size()), core::use_nothrow);
      continue;
    }
    // Tested only once the queues are empty, so what arrived before the client's fin is still
    // forwarded.
    if (st->rx_eof) co_return;
    co_await st->wake.wait();
  }
}

asio::awaitable<void> H3ServerConn::udp_down(std::shared_ptr<NodeStream> st) {
  // A capsule of a reserved type (0x29 * N + 0x17) that receivers skip.
  static constexpr std::uint8_t GREASE_CAPSULE[] = {0x40, 0x69, 0x05, 'g', 'r', 'e', 'a', 's'};
  // Larger than any UDP payload can be, so no datagram is cut short.
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    auto [ec, n] = co_await st->udp_socket->async_receive(asio::buffer(buf), core::use_nothrow);
    // On a connected UDP socket this reports an ICMP error for an earlier send. The target may
    // start listening later, so the tunnel goes on.
    if (ec == asio::error::connection_refused) continue;
    if (ec) co_return;
    const std::span<const std::uint8_t> payload(buf.data(), n);
    if (st->fault == Fault::Capsules || !client_datagrams_) {
      std::vector<std::uint8_t> capsules;
      // The reserved capsule goes in front of each real one in the same send, so the client has to
      // skip it to reach the datagram.
      if (st->fault == Fault::Capsules) capsules.assign(std::begin(GREASE_CAPSULE), std::end(GREASE_CAPSULE));
      const auto datagram = core::encode_datagram_capsule(payload);
      capsules.insert(capsules.end(), datagram.data(), datagram.data() + datagram.size());
      // send() waits while too much is unacknowledged, and no further datagram is read from the
      // socket until it returns.
      if (!co_await send(st, Bytes::take(std::move(capsules)))) co_return;
      continue;
    }
    // One that does not fit a DATAGRAM frame to this client is lost, as UDP may be.
    auto datagram = core::encode_h3_datagram(static_cast<std::uint64_t>(st->id), payload);
    if (datagram.size() <= quic_->max_datagram_size()) quic_->send_datagram(std::move(datagram));
  }
}

void H3ServerConn::recv_datagram(std::span<const std::uint8_t> data) {
  const auto d = core::parse_h3_datagram(data);
  const auto st = d ? find(static_cast<std::int64_t>(d->stream_id)) : nullptr;
  // st is null when parsing failed, so d is only used when it holds a value. Context id 0 marks a
  // UDP payload; other contexts, and datagrams beyond the queue limit, are dropped.
  if (!st || !st->udp_socket || st->error || d->context_id != 0 || st->datagrams.size() >= NODE_UDP_QUEUE) return;
  st->datagrams.push_back(Bytes::copy(d->payload));
  st->wake.wake();
}

// Queues one DATA frame, after waiting for unacknowledged bytes to fall below the limit. The limit
// is tested before the push, so a single send may exceed it by its own size.
asio::awaitable<core::Result<void>> H3ServerConn::send(std::shared_ptr<NodeStream> st, Bytes data) {
  while (!st->error && !st->tx.shut && st->tx.unacked >= NODE_STREAM_SEND_LIMIT) co_await st->wake.wait();
  // The state may have changed during the wait, and no data may follow a fin.
  if (st->error || st->tx.shut || st->tx.fin) co_return core::fail(TunnelError::h3_stream("stream gone"));
  if (data.empty()) co_return core::Result<void>{};
  if (st->fault == Fault::EmptyData) st->tx.push(frame_header(h3::FRAME_DATA, 0));
  if (st->fault == Fault::UnknownFrames) {
    st->tx.push(frame(RESERVED_FRAME_TYPE, std::vector<std::uint8_t>(1000, 0xaa)));
  }
  // Header and payload are separate queue entries, so the payload is moved instead of copied.
  st->tx.push(frame_header(h3::FRAME_DATA, data.size()));
  st->tx.push(std::move(data));
  if (st->fault == Fault::EmptyData) st->tx.push(frame_header(h3::FRAME_DATA, 0));
  schedule(*st);
  quic_->flush();
  co_return core::Result<void>{};
}

asio::awaitable<core::Result<void>> H3ServerConn::finish(std::shared_ptr<NodeStream> st) {
  if (st->error || st->tx.shut) co_return core::fail(TunnelError::h3_stream("stream gone"));
  // The fin leaves with or after the last queued byte; this call does not wait for that. Once set,
  // it also keeps drop_send() from resetting the stream.
  st->tx.fin = true;
  schedule(*st);
  quic_->flush();
  co_return core::Result<void>{};
}

asio::awaitable<core::Result<std::optional<Bytes>>> H3ServerConn::recv(std::shared_ptr<NodeStream> st) {
  while (st->rx.empty() && !st->rx_eof && !st->error) co_await st->wake.wait();
  // Buffered bytes come first: an empty optional, meaning the end, is returned only after they
  // have been read.
  if (auto b = try_recv(*st)) co_return std::move(b);
  if (st->error) co_return core::fail(TunnelError::h3_stream(*st->error));
  co_return std::optional<Bytes>{};
}

std::optional<Bytes> H3ServerConn::try_recv(NodeStream& st) {
  if (st.rx.empty()) return std::nullopt;
  Bytes b = Bytes::take(std::move(st.rx.front()));
  st.rx.pop_front();
  st.rx_bytes -= b.size();
  // Credit returns when the consumer takes the bytes, not when they arrive, so a slow target holds
  // the client back through the flow control window.
  credit(st.id, b.size());
  quic_->flush();
  return b;
}

void H3ServerConn::drop_send(NodeStream& st) {
  st.send_dropped = true;
  // After finish() the queue must be left to drain; a reset here would cut off data still on its
  // way.
  if (closed_ || st.closed || st.tx.fin || st.tx.shut) return;
  st.tx.shut = true;
  ngtcp2_conn_shutdown_stream_write(quic_->raw(), 0, st.id, h3::H3_REQUEST_CANCELLED);
  quic_->flush();
}

void H3ServerConn::drop_recv(NodeStream& st) {
  // From now on the sink credits further payload at once instead of queueing it.
  st.recv_dropped = true;
  credit(st.id, st.rx_bytes);
  st.rx.clear();
  st.rx_bytes = 0;
  if (closed_ || st.closed || st.rx_eof) return;
  ngtcp2_conn_shutdown_stream_read(quic_->raw(), 0, st.id, h3::H3_NO_ERROR);
  quic_->flush();
}

int H3ServerConn::recv_stream_data(std::int64_t sid, std::span<const std::uint8_t> data, bool fin) {
  if (client_bidi(sid)) {
    recv_request_data(sid, data, fin);
  } else if (client_uni(sid)) {
    recv_uni_data(sid, data, fin);
  } else {
    credit(sid, data.size());
  }
  return 0;
}

// Feeds bytes of a request stream to its frame reader and creates the stream's state on first
// sight of its id.
void H3ServerConn::recv_request_data(std::int64_t sid, std::span<const std::uint8_t> data, bool fin) {
  auto st = find(sid);
  if (!st) {
    st = std::make_shared<NodeStream>(quic_->strand());
    st->id = sid;
    streams_[sid] = st;
  }
  if (st->error || st->rx_eof) return credit(sid, data.size());
  RequestSink sink(*this, st);
  auto framing = st->reader.feed(data, sink);
  if (!framing) {
    credit(sid, data.size());
    return fail_stream(*st, framing.error(), "malformed request stream");
  }
  // What feed() reports is credited now, while queued payload waits for try_recv(). Crediting
  // payload here as well would open the window twice for the same bytes.
  credit(sid, *framing);
  // The sink may have failed the stream during feed(), for instance over a bad field section.
  if (!fin || st->error) return;
  // A fin is valid only where the reader can end; the code it returns otherwise becomes the
  // stream's error.
  if (auto code = st->reader.end()) return fail_stream(*st, *code, "request stream ended early");
  st->rx_eof = true;
  st->wake.wake();
}

void H3ServerConn::recv_uni_data(std::int64_t sid, std::span<const std::uint8_t> data, bool fin) {
  // These bytes are consumed within this call, so their credit goes back straight away.
  credit(sid, data.size());
  auto& u = uni_[sid];
  if (!u.type) {
    const std::size_t old = u.prefix.size();
    // A varint takes at most 8 bytes, so the prefix never needs more than that.
    const std::size_t take = std::min<std::size_t>(8 - old, data.size());
    u.prefix.insert(u.prefix.end(), data.begin(), data.begin() + static_cast<long>(take));
    auto t = h3::read_varint(u.prefix);
    if (!t) return;
    u.type = t->first;
    // Skips what this call contributed to the type. If a two-byte type arrives one byte at a time,
    // the second call has old 1 and skips 2 - 1 = 1 byte.
    data = data.subspan(t->second - old);
    if (*u.type == h3::STREAM_CONTROL) {
      if (std::exchange(seen_control_, true))
        return close_connection(h3::H3_STREAM_CREATION_ERROR, "second control stream");
    } else if (*u.type == h3::STREAM_PUSH) {
      return close_connection(h3::H3_STREAM_CREATION_ERROR, "push stream from a client");
    } else if (*u.type != h3::STREAM_QPACK_ENCODER && *u.type != h3::STREAM_QPACK_DECODER) {
      // Unknown stream types are read and dropped.
      ngtcp2_conn_shutdown_stream_read(quic_->raw(), 0, sid, h3::H3_STREAM_CREATION_ERROR);
      return;
    }
  }
  switch (*u.type) {
    case h3::STREAM_CONTROL:
      // Control and QPACK streams carry state for the whole connection, so an error on them closes
      // it and not just the stream.
      if (auto err = u.control.feed(data)) return close_connection(*err, "bad control stream");
      if (fin) return close_connection(h3::H3_CLOSED_CRITICAL_STREAM, "control stream closed");
      if (u.control.settings() && !client_settings_seen_) client_settings(*u.control.settings());
      break;
    case h3::STREAM_QPACK_ENCODER:
      if (!data.empty() && nghttp3_qpack_decoder_read_encoder(decoder_, data.data(), data.size()) < 0)
        return close_connection(h3::QPACK_ENCODER_STREAM_ERROR, "bad QPACK encoder stream");
      break;
    case h3::STREAM_QPACK_DECODER:
      if (!data.empty() && nghttp3_qpack_encoder_read_decoder(encoder_, data.data(), data.size()) < 0)
        return close_connection(h3::QPACK_DECODER_STREAM_ERROR, "bad QPACK decoder stream");
      break;
    // Bytes of an unknown stream type that arrive after the first ones end up here, because the
    // type is remembered.
    default:
      break;
  }
}

int H3ServerConn::acked_stream_data(std::int64_t sid, std::uint64_t len) {
  if (auto* st = peek(sid)) {
    st->tx.ack(len);
    st->wake.wake();
  }
  return 0;
}

int H3ServerConn::stream_close(std::int64_t sid, std::uint64_t code) {
  uni_.erase(sid);
  auto st = find(sid);
  if (!st) return 0;
  st->closed = true;
  // If the client had finished its side, buffered bytes stay and no error is set, so the reader
  // can still drain them after the close.
  if (!st->rx_eof && !st->error) {
    st->error = fmt::format("stream closed (code 0x{:x})", code);
    credit(sid, st->rx_bytes);
    st->rx.clear();
    st->rx_bytes = 0;
  }
  st->tx.shut = true;
  st->wake.wake();
  // Running coroutines hold the stream through their own pointers. A leftover id in ready_ is
  // skipped by next_send().
  streams_.erase(sid);
  return 0;
}

int H3ServerConn::stream_reset(std::int64_t sid, std::uint64_t code) {
  if (auto st = find(sid)) {
    // The error makes send() and finish() fail from here on, although tx itself is left alone.
    if (!st->error) st->error = fmt::format("stream reset by client (code 0x{:x})", code);
    credit(sid, st->rx_bytes);
    st->rx.clear();
    st->rx_bytes = 0;
    st->wake.wake();
  }
  return 0;
}

int H3ServerConn::stream_stop_sending(std::int64_t sid, std::uint64_t) {
  if (auto st = find(sid)) {
    // Only sending ends; what the client uploads can still be read.
    st->tx.shut = true;
    st->wake.wake();
  }
  return 0;
}

int H3ServerConn::extend_max_stream_data(std::int64_t sid) {
  if (auto* st = peek(sid)) {
    st->tx.blocked = false;
    schedule(*st);
  }
  return 0;
}

long H3ServerConn::next_send(std::int64_t& sid, bool& fin, ngtcp2_vec* vec, std::size_t veccnt) {
  sid = -1;
  fin = false;
  while (!ready_.empty()) {
    auto* st = peek(ready_.front());
    if (!st || st->tx.blocked || !st->tx.pending()) {
      if (st) st->tx.scheduled = false;
      ready_.pop_front();
      continue;
    }
    bool all = false;
    const std::size_t n = st->tx.fill(vec, veccnt, all);
    sid = st->id;
    fin = all && st->tx.fin;
    offered_sid_ = sid;
    offered_fin_ = fin;
    offered_len_ = 0;
    for (std::size_t i = 0; i < n; ++i) offered_len_ += vec[i].len;
    return static_cast<long>(n);
  }
  return 0;
}

int H3ServerConn::data_written(std::int64_t sid, std::size_t len) {
  auto* st = peek(sid);
  if (!st) return 0;
  st->tx.advance(len);
  if (sid == offered_sid_ && offered_fin_ && len == offered_len_) st->tx.fin_sent = true;
  // Round robin: the stream goes to the back so that every stream gets its turn.
  if (!ready_.empty() && ready_.front() == sid) {
    ready_.pop_front();
    st->tx.scheduled = false;
    schedule(*st);
  }
  return 0;
}

void H3ServerConn::stream_blocked(std::int64_t sid) {
  if (auto* st = peek(sid)) st->tx.blocked = true;
}

void H3ServerConn::stream_shut_wr(std::int64_t sid) {
  if (auto* st = peek(sid)) st->tx.shut = true;
}

void H3ServerConn::connection_closed(const TunnelError& why) {
  // Set before anything else, because it stops the other methods from making ngtcp2 calls for this
  // connection.
  closed_ = true;
  for (auto& [sid, st] : streams_) {
    if (!st->error) st->error = fmt::format("connection closed: {}", why.detail());
    st->rx.clear();
    st->rx_bytes = 0;
    st->tx.shut = true;
    // Waiting coroutines wake up to the error set above; they own their streams, so clearing the
    // map does not pull the state from under them.
    st->wake.wake();
  }
  streams_.clear();
  ready_.clear();
}

}  // namespace masque::node
