// The client QUIC connection and the core its server side shares: ngtcp2 callbacks, packet
// reads and batched writes, the expiry timer, DATAGRAM frames taking turns with stream data.
#include "masque/internal/quic/quic_conn.hpp"

#include <gnutls/crypto.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <cstdlib>
#include <cstring>

#include "masque/internal/quic/errors.hpp"

namespace masque::core::quic {

namespace {

using namespace std::chrono_literals;

// Reads per readiness wake-up (each one datagram, or a coalesced run of them).
constexpr int MAX_READS_PER_WAKE = 64;
// Connection ids we choose; 18 bytes is what common QUIC stacks use.
constexpr std::size_t CID_LEN = 18;
// PMTUD probe sizes: the profile's upper bound first, then common tunnel MTUs below it.
constexpr std::uint16_t PMTUD_FALLBACKS[] = {1400, 1280};
// DATAGRAM frames waiting for the congestion window: the client profile's datagram send buffer.
constexpr std::size_t DATAGRAM_SEND_BUFFER = 1 << 20;
// How long the credit of the peer's ended streams may wait for a packet to ride on.
constexpr auto CREDIT_RETURN_DELAY = std::chrono::seconds(1);
// What a short-header packet spends besides its frames: the first byte and the longest packet
// number (the peer's connection id comes on top), and the AEAD tag of every TLS 1.3 suite.
constexpr std::size_t SHORT_HEADER_FIXED = 1 + 4;
constexpr std::size_t AEAD_TAG = 16;

std::uint64_t ns(std::chrono::nanoseconds d) { return static_cast<std::uint64_t>(d.count()); }

QuicConn* self_of(void* user_data) { return static_cast<QuicConn*>(user_data); }

}  // namespace

ngtcp2_tstamp now_ts() { return ns(std::chrono::steady_clock::now().time_since_epoch()); }

// Thin trampolines: cast user_data, make one call, map failure.
struct ConnCallbacks {
  // Null before run() and again after enter_closed(), so callers must test it.
  static StreamApp* app(void* user_data) { return self_of(user_data)->app_; }
  // ngtcp2 expects its own failure code from a callback; the failing call then returns an error
  // and the connection is closed.
  static int fail_if(int rv) { return rv == 0 ? 0 : NGTCP2_ERR_CALLBACK_FAILURE; }

  static int handshake_completed(ngtcp2_conn*, void* ud) { return self_of(ud)->on_handshake_completed(); }
  static int recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t sid, std::uint64_t,
                              const std::uint8_t* data, std::size_t len, void* ud, void*) {
    if (!app(ud)) return 0;
    return fail_if(app(ud)->recv_stream_data(sid, {data, len}, flags & NGTCP2_STREAM_DATA_FLAG_FIN));
  }
  static int acked_stream_data_offset(ngtcp2_conn*, std::int64_t sid, std::uint64_t, std::uint64_t len, void* ud,
                                      void*) {
    if (!app(ud)) return 0;
    return fail_if(app(ud)->acked_stream_data(sid, len));
  }
  static int stream_open(ngtcp2_conn*, std::int64_t sid, void* ud) {
    self_of(ud)->on_stream_opened(sid);
    return 0;
  }
  static int stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t sid, std::uint64_t code, void* ud, void*) {
    self_of(ud)->on_stream_closed(sid);
    if (!app(ud)) return 0;
    // Without an application code the stream ended cleanly.
    if (!(flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) code = APP_NO_ERROR;
    return fail_if(app(ud)->stream_close(sid, code));
  }
  static int stream_reset(ngtcp2_conn*, std::int64_t sid, std::uint64_t, std::uint64_t code, void* ud, void*) {
    if (!app(ud)) return 0;
    return fail_if(app(ud)->stream_reset(sid, code));
  }
  static int stream_stop_sending(ngtcp2_conn*, std::int64_t sid, std::uint64_t code, void* ud, void*) {
    if (!app(ud)) return 0;
    return fail_if(app(ud)->stream_stop_sending(sid, code));
  }
  static int extend_max_stream_data(ngtcp2_conn*, std::int64_t sid, std::uint64_t, void* ud, void*) {
    if (!app(ud)) return 0;
    return fail_if(app(ud)->extend_max_stream_data(sid));
  }
  static int extend_max_local_streams_bidi(ngtcp2_conn*, std::uint64_t, void* ud) {
    if (app(ud)) app(ud)->extend_max_bidi_streams();
    return 0;
  }
  static void rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
    gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
  }
  static int get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void* ud) {
    if (gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, cidlen) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
    cid->datalen = cidlen;
    if (gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
    self_of(ud)->cid_issued(*cid);
    return 0;
  }
  static int recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len, void* ud) {
    if (app(ud)) app(ud)->recv_datagram({data, len});
    return 0;
  }
};

namespace {

// The callbacks both sides install; those left out stay null.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
constexpr ngtcp2_callbacks SHARED_CALLBACKS = {
    .recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb,
    .handshake_completed = ConnCallbacks::handshake_completed,
    .encrypt = ngtcp2_crypto_encrypt_cb,
    .decrypt = ngtcp2_crypto_decrypt_cb,
    .hp_mask = ngtcp2_crypto_hp_mask_cb,
    .recv_stream_data = ConnCallbacks::recv_stream_data,
    .acked_stream_data_offset = ConnCallbacks::acked_stream_data_offset,
    .stream_open = ConnCallbacks::stream_open,
    .stream_close = ConnCallbacks::stream_close,
    .rand = ConnCallbacks::rand,
    .get_new_connection_id = ConnCallbacks::get_new_connection_id,
    .update_key = ngtcp2_crypto_update_key_cb,
    .stream_reset = ConnCallbacks::stream_reset,
    .extend_max_stream_data = ConnCallbacks::extend_max_stream_data,
    .delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb,
    .delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb,
    .recv_datagram = ConnCallbacks::recv_datagram,
    .get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb,
    .stream_stop_sending = ConnCallbacks::stream_stop_sending,
    .version_negotiation = ngtcp2_crypto_version_negotiation_cb,
};
#pragma GCC diagnostic pop

// The client's own: its Initial and Retry handling, and the stream credit its opens wait for.
constexpr ngtcp2_callbacks CLIENT_CALLBACKS = [] {
  ngtcp2_callbacks cb = SHARED_CALLBACKS;
  cb.client_initial = ngtcp2_crypto_client_initial_cb;
  cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  cb.extend_max_local_streams_bidi = ConnCallbacks::extend_max_local_streams_bidi;
  return cb;
}();

// The crypto helper starts from a GnuTLS session and finds the ngtcp2 connection through this.
ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<QuicConn*>(ref->user_data)->raw(); }

// Gives, for example, "application error 0x100 (reason)". The reason is bytes with a length, not a
// terminated string.
std::string ccerr_text(const ngtcp2_ccerr& e) {
  std::string reason(reinterpret_cast<const char*>(e.reason), e.reasonlen);
  const char* kind = e.type == NGTCP2_CCERR_TYPE_APPLICATION ? "application" : "transport";
  if (reason.empty()) return fmt::format("{} error 0x{:x}", kind, e.error_code);
  return fmt::format("{} error 0x{:x} ({})", kind, e.error_code, reason);
}

}  // namespace

QuicConn::QuicConn(Strand strand, std::shared_ptr<UdpEndpoint> ep, asio::ip::udp::endpoint remote, gnutls_session_t tls)
    : strand_(std::move(strand)),
      ep_(std::move(ep)),
      remote_(remote),
      local_(ep_->local()),
      timer_(strand_),
      tls_(tls),
      handshake_wake_(strand_),
      txbuf_(MAX_GSO_SEGMENTS * MAX_UDP_PAYLOAD),
      rxbuf_(65536) {
  path_.local = {local_.data(), static_cast<ngtcp2_socklen>(local_.size())};
  path_.remote = {remote_.data(), static_cast<ngtcp2_socklen>(remote_.size())};
}

// The ngtcp2 connection holds a pointer to the TLS session, so it is deleted first.
QuicConn::~QuicConn() {
  if (conn_) ngtcp2_conn_del(conn_);
  if (tls_) gnutls_deinit(tls_);
}

ngtcp2_settings QuicConn::make_settings(std::chrono::milliseconds initial_rtt, std::uint16_t pmtud_upper_bound) {
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ts();
  settings.cc_algo = NGTCP2_CC_ALGO_CUBIC;
  settings.initial_rtt = ns(initial_rtt);
  settings.max_tx_udp_payload_size = pmtud_upper_bound;
  pmtud_probes_.push_back(pmtud_upper_bound);
  for (auto p : PMTUD_FALLBACKS)
    if (p < pmtud_upper_bound) pmtud_probes_.push_back(p);
  settings.pmtud_probes = pmtud_probes_.data();
  settings.pmtud_probeslen = pmtud_probes_.size();
  return settings;
}

ngtcp2_transport_params QuicConn::make_transport_params(const TransportLimits& limits) {
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_streams_bidi = limits.max_bidi_streams;
  params.initial_max_streams_uni = limits.max_uni_streams;
  params.initial_max_stream_data_bidi_local = limits.stream_receive_window;
  params.initial_max_stream_data_bidi_remote = limits.stream_receive_window;
  params.initial_max_stream_data_uni = limits.stream_receive_window;
  params.initial_max_data = limits.connection_receive_window;
  params.max_idle_timeout = ns(limits.max_idle_timeout);
  params.max_datagram_frame_size = limits.max_datagram_frame_size;
  return params;
}

const ngtcp2_callbacks& QuicConn::shared_callbacks() { return SHARED_CALLBACKS; }

ngtcp2_cid QuicConn::random_cid() {
  ngtcp2_cid cid{};
  cid.datalen = CID_LEN;
  gnutls_rnd(GNUTLS_RND_RANDOM, cid.data, CID_LEN);
  return cid;
}

void QuicConn::adopt(ngtcp2_conn* conn) {
  conn_ = conn;
  conn_ref_.get_conn = get_conn;
  conn_ref_.user_data = this;
  gnutls_session_set_ptr(tls_, &conn_ref_);
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
}

Result<std::shared_ptr<QuicConn>> QuicConn::start(Strand strand, std::shared_ptr<UdpEndpoint> ep,
                                                  asio::ip::udp::endpoint remote, gnutls_session_t tls,
                                                  std::shared_ptr<const void> tls_owner,
                                                  const QuicTransportProfile& profile) {
  std::shared_ptr<QuicConn> c(new QuicConn(std::move(strand), std::move(ep), remote, tls));
  c->tls_owner_ = std::move(tls_owner);

  const ngtcp2_settings settings = c->make_settings(profile.initial_rtt, profile.pmtud_upper_bound);
  // Values of the client profile that ngtcp2 fixes internally, so the profile does not carry
  // them, next to what ngtcp2 does:
  //
  //   profile setting               | ngtcp2
  //   ------------------------------+-----------------------------------------------------
  //   initial window 12000 bytes    | RFC 9002 formula min(10*mss, max(2*mss, 14720)):
  //                                 | 12000 bytes for the initial 1200-byte packets
  //   initial and minimum MTU 1200  | fixed 1200-byte floor; the size grows only by PMTUD
  //   PMTUD interval 600 s,         | probes the pmtud_probes list once after the handshake;
  //   black-hole cool-down 60 s,    | on a black hole it falls back to 1200 and does not
  //   minimum change 20             | probe again; no step size
  //   reordering threshold 3        | fixed packet threshold 3 (RFC 9002 kPacketThreshold)
  //   time threshold 9/8            | fixed 9/8 (RFC 9002 kTimeThreshold)
  //   persistent congestion 3       | fixed 3 (RFC 9002 kPersistentCongestionThreshold)
  //   spin bit allowed              | never spins; the latency bit stays 0
  //   send window 10000000 bytes    | none: sending is bounded by the peer's flow control
  //                                 | and the congestion window; each stream's send queue
  //                                 | is bounded by the HTTP/3 layer instead
  //   crypto buffer 16384 bytes     | own limit on buffered out-of-order CRYPTO data
  //   datagram send buffer 1 MiB    | none: DATAGRAM_SEND_BUFFER bounds the frames that
  //                                 | wait for the congestion window here

  const ngtcp2_transport_params params = make_transport_params({
      .max_bidi_streams = profile.max_bidi_streams,
      .max_uni_streams = profile.max_uni_streams,
      .stream_receive_window = profile.stream_receive_window,
      .connection_receive_window = profile.connection_receive_window,
      .max_idle_timeout = profile.max_idle_timeout,
      .max_datagram_frame_size = profile.datagram_receive_buffer,
  });

  const ngtcp2_cid dcid = random_cid();
  const ngtcp2_cid scid = random_cid();
  ngtcp2_conn* conn = nullptr;
  int rv = ngtcp2_conn_client_new(&conn, &dcid, &scid, &c->path_, NGTCP2_PROTO_VER_V1, &CLIENT_CALLBACKS, &settings,
                                  &params, nullptr, c.get());
  if (rv != 0) return fail(TunnelError::quic_connect(ngtcp2_error(rv).message()));
  c->adopt(conn);
  ngtcp2_conn_set_keep_alive_timeout(c->conn_, ns(profile.keep_alive));
  return c;
}

// Counted only on success; a stream limit reached shows as the error code from ngtcp2.
int QuicConn::open_bidi_stream(std::int64_t& sid) {
  const int rv = ngtcp2_conn_open_bidi_stream(conn_, &sid, nullptr);
  if (rv == 0) ++open_bidi_streams_;
  return rv;
}

void QuicConn::on_stream_opened(std::int64_t sid) {
  if (!ngtcp2_is_bidi_stream(sid)) return;
  ++open_bidi_streams_;
  // Only the peer's streams come here. Its streams count up by four from its first id, and a
  // stream opens all before it of its kind.
  peer_bidi_opened_ = std::max(peer_bidi_opened_, static_cast<std::uint64_t>(sid >> 2) + 1);
  return_credit_if_short();
}

void QuicConn::on_stream_closed(std::int64_t sid) {
  if (ngtcp2_is_bidi_stream(sid)) --open_bidi_streams_;
  // ngtcp2 leaves the peer's stream limit to us: each of the peer's streams that ends makes
  // room for one more. Without this the peer runs out after its first grant (MAX_STREAMS).
  if (ngtcp2_conn_is_local_stream(conn_, sid)) return;
  if (ngtcp2_is_bidi_stream(sid)) {
    if (credit_owed_++ == 0) credit_due_ = now_ts() + ns(CREDIT_RETURN_DELAY);
    return_credit_if_short();
  } else {
    ngtcp2_conn_extend_max_streams_uni(conn_, 1);
  }
}

void QuicConn::return_credit_if_short() {
  if (credit_owed_ == 0) return;
  const std::uint64_t grant = ngtcp2_conn_get_local_transport_params(conn_)->initial_max_streams_bidi;
  const std::uint64_t granted = grant + peer_bidi_granted_;
  if (granted - peer_bidi_opened_ < (grant + 1) / 2) return_credit();
}

void QuicConn::return_credit() {
  if (credit_owed_ > 0) ngtcp2_conn_extend_max_streams_bidi(conn_, credit_owed_);
  peer_bidi_granted_ += credit_owed_;
  credit_owed_ = 0;
  credit_due_ = UINT64_MAX;
}

ngtcp2_tstamp QuicConn::next_expiry() { return std::min(ngtcp2_conn_get_expiry(conn_), credit_due_); }

void QuicConn::run(StreamApp* app, std::shared_ptr<void> keep) {
  app_ = app;
  start_receiving(std::move(keep));
}

void QuicConn::start_receiving(std::shared_ptr<void> keep) {
  arm_read(std::move(keep));
  flush();
}

void QuicConn::on_datagram(std::span<const std::uint8_t> data, ngtcp2_tstamp received) {
  if (state_ == ConnState::Closed) return;
  heard_.fetch_add(1, std::memory_order_relaxed);
  ngtcp2_pkt_info pi{};
  in_ngtcp2_ = true;
  const int rv = ngtcp2_conn_read_pkt(conn_, &path_, &pi, data.data(), data.size(), received);
  in_ngtcp2_ = false;
  if (deferred_close_) return run_deferred_close();
  if (rv != 0) handle_read_error(rv);
}

void QuicConn::run_deferred_close() {
  // Taken out and reset first, so the request is carried out once.
  auto [code, why] = std::move(*deferred_close_);
  deferred_close_.reset();
  close_on_app_error(code, std::move(why));
}

// The loop checks the state again after each wake-up. A connection that is closed by then yields
// its close reason.
asio::awaitable<Result<void>> QuicConn::handshake() {
  while (state_ == ConnState::Handshaking) co_await handshake_wake_.wait();
  if (state_ == ConnState::Closed) co_return fail(*close_reason_);
  co_return Result<void>{};
}

int QuicConn::on_handshake_completed() {
  // Set before the app is told, because max_datagram_size() and send_datagram() refuse in any
  // other state.
  state_ = ConnState::Established;
  if (app_) app_->handshake_completed();
  handshake_wake_.wake();
  return 0;
}

// Waits for readiness only; the reading is done in on_readable(). The handler owns the connection
// and `keep`, so both live at least as long as the wait.
void QuicConn::arm_read(std::shared_ptr<void> keep) {
  auto self = shared_from_this();
  auto h = [self, keep = std::move(keep)](const SystemError& ec) mutable { self->on_readable(ec, std::move(keep)); };
  ep_->socket().async_wait(asio::socket_base::wait_read, asio::bind_executor(strand_, std::move(h)));
}

void QuicConn::on_readable(const SystemError& ec, std::shared_ptr<void> keep) {
  if (state_ == ConnState::Closed) return;
  if (ec) return enter_closed(TunnelError::quic_connection(ec.message()));
  const auto handle = ep_->socket().native_handle();
  WakeBatch woken(strand_);
  for (int i = 0; i < MAX_READS_PER_WAKE; ++i) {
    asio::ip::udp::endpoint sender;
    const auto got = receive_batch(handle, rxbuf_.data(), rxbuf_.size(), sender);
    // Nothing more to read, or an ICMP error that only the idle timer can judge.
    if (got.ec) break;
    if (sender != remote_) continue;  // not our node
    const ngtcp2_tstamp received = now_ts();
    for_each_datagram(rxbuf_.data(), got, [&](const std::uint8_t* p, std::size_t n) {
      on_datagram({p, n}, received);
      return state_ != ConnState::Closed;
    });
    if (state_ == ConnState::Closed) return;
    if (flush_first_) break;
  }
  // What the packets woke goes on before the flush: its data can leave with the acknowledgement.
  woken.run();
  if (state_ == ConnState::Closed) return;
  flush();
  if (state_ != ConnState::Closed) arm_read(std::move(keep));
}

// A verification status of 0 means the certificate was not the cause, so the TLS alert, if there
// is one, describes the failure instead.
std::string QuicConn::describe_tls_failure() const {
  const unsigned status = gnutls_session_get_verify_cert_status(tls_);
  if (status == 0) {
    const auto alert = ngtcp2_conn_get_tls_alert(conn_);
    if (alert == 0) return "TLS handshake failed";
    return fmt::format("TLS handshake failed: alert {}",
                       gnutls_alert_get_strname(static_cast<gnutls_alert_description_t>(alert)));
  }
  gnutls_datum_t out{};
  std::string text = "certificate verification failed";
  if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) == 0) {
    text = fmt::format("certificate verification failed: {}",
                       std::string_view(reinterpret_cast<char*>(out.data), out.size));
    // gnutls_free is the C library's free; a static Windows build cannot reach the variable
    // itself, which the header declares as a DLL import.
    std::free(out.data);
  }
  return text;
}

// Sorts read errors by what the peer still needs to hear: after its own close, or when the
// connection is to be dropped, nothing is sent; other errors go out as a close packet first.
void QuicConn::handle_read_error(int rv) {
  if (rv == NGTCP2_ERR_DRAINING) {
    // The node closed the connection.
    const ngtcp2_ccerr* e = ngtcp2_conn_get_ccerr(conn_);
    return enter_closed(TunnelError::quic_connection(fmt::format("closed by peer: {}", ccerr_text(*e))));
  }
  if (rv == NGTCP2_ERR_DROP_CONN) return enter_closed(TunnelError::quic_connection("connection dropped"));
  std::string why = rv == NGTCP2_ERR_CRYPTO ? describe_tls_failure() : ngtcp2_error(rv).message();
  ngtcp2_ccerr ccerr;
  ngtcp2_ccerr_default(&ccerr);
  if (rv == NGTCP2_ERR_CRYPTO) {
    ngtcp2_ccerr_set_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
  } else {
    ngtcp2_ccerr_set_liberr(&ccerr, rv, nullptr, 0);
  }
  // Has to come before enter_closed(), after which send_close_packet() does nothing.
  send_close_packet(ccerr);
  enter_closed(TunnelError::quic_connection(std::move(why)));
}

void QuicConn::arm_timer(ngtcp2_tstamp unpaced) {
  if (state_ == ConnState::Closed) return;
  ngtcp2_tstamp expiry = next_expiry();
  if (unpaced != 0 && expiry < unpaced && !in_ngtcp2_) {
    // After a write that left nothing to send, the pacer's next send time is due at once (a
    // small packet paces for nanoseconds) and gates nothing. Letting ngtcp2 clear it here saves
    // a queued turn and a flush that would find nothing to write, several times per request.
    if (const ngtcp2_tstamp now = now_ts(); expiry <= now && unpaced > now) {
      in_ngtcp2_ = true;
      const int rv = ngtcp2_conn_handle_expiry(conn_, now);
      in_ngtcp2_ = false;
      // Anything else that came of it is for the timer's own turn.
      if (rv == 0 && !deferred_close_) expiry = next_expiry();
    }
  }
  // The expiry moves with nearly every packet, mostly later. A timer that fires no later than
  // needed is left alone and re-checks when it fires; only an earlier expiry re-arms it, so
  // the timer is not re-armed (a system call) after every write.
  if (expiry >= timer_deadline_) return;
  timer_deadline_ = expiry;
  const ngtcp2_tstamp now = now_ts();
  auto self = shared_from_this();
  auto h = [self, expiry](const SystemError& ec) {
    if (ec || self->timer_deadline_ != expiry) return;
    self->timer_deadline_ = UINT64_MAX;
    if (self->state_ == ConnState::Closed) return;
    if (self->next_expiry() <= now_ts()) {
      self->on_timer();
    } else {
      self->arm_timer();
    }
  };
  if (expiry <= now) {
    // Already due (mostly the pacer's next send time): through the reactor's timer this costs
    // two timer updates and a wake-up, so it goes straight onto the strand's queue.
    auto due = [h = std::move(h)]() mutable { h(SystemError{}); };
    asio::post(strand_, std::move(due));
    return;
  }
  timer_.expires_after(std::chrono::nanoseconds(expiry - now));
  timer_.async_wait(asio::bind_executor(strand_, std::move(h)));
}

void QuicConn::on_timer() {
  if (state_ == ConnState::Closed) return;
  const ngtcp2_tstamp now = now_ts();
  if (credit_due_ <= now) return_credit();
  in_ngtcp2_ = true;
  const int rv = ngtcp2_conn_handle_expiry(conn_, now);
  in_ngtcp2_ = false;
  if (deferred_close_) return run_deferred_close();
  if (rv == NGTCP2_ERR_IDLE_CLOSE) return enter_closed(TunnelError::quic_connection("idle timeout"));
  if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) return enter_closed(TunnelError::quic_connection("handshake timeout"));
  if (rv != 0) {
    ngtcp2_ccerr ccerr;
    ngtcp2_ccerr_default(&ccerr);
    ngtcp2_ccerr_set_liberr(&ccerr, rv, nullptr, 0);
    send_close_packet(ccerr);
    return enter_closed(TunnelError::quic_connection(ngtcp2_error(rv).message()));
  }
  flush();
}

// Sends what is left of the run in txbuf_. True means the buffer is free again; false means the
// socket is full and on_writable() will go on. If 1200 of 3600 bytes went out, the offset is 1200
// and 2400 bytes wait.
bool QuicConn::send_pending() {
  while (pending_len_ > 0) {
    auto out = ep_->send(remote_, txbuf_.data() + pending_off_, pending_len_, pending_seg_);
    pending_off_ += out.sent;
    pending_len_ -= out.sent;
    if (would_block(out.ec)) {
      // From here on txbuf_ holds unsent packets; the flag keeps flush() and send_close_packet()
      // from overwriting them.
      write_blocked_ = true;
      auto resume = [self = shared_from_this()] {
        auto again = [self] { self->on_writable(); };
        // The endpoint's callback only posts, so on_writable() runs on this connection's strand
        // wherever the callback was called.
        asio::post(self->strand_, std::move(again));
      };
      ep_->when_writable(std::move(resume));
      return false;
    }
    // Other send errors (no route, message too big) lose the packets; loss recovery or the
    // idle timer deals with them.
    if (out.ec) pending_len_ = 0;
  }
  pending_off_ = 0;
  return true;
}

void QuicConn::on_writable() {
  // Cleared first, because send_pending() sets it again if the socket is still full and flush()
  // does nothing while it is set.
  write_blocked_ = false;
  if (state_ == ConnState::Closed) return;
  if (send_pending()) flush();
}

std::optional<ngtcp2_ssize> QuicConn::write_streams(std::uint8_t* dest, std::size_t destlen, ngtcp2_pkt_info& pi,
                                                    ngtcp2_tstamp ts, bool& dgram_turn) {
  std::int64_t sid = -1;
  bool fin = false;
  ngtcp2_vec vec[STREAM_SEND_VECS];
  long vcnt = 0;
  if (app_ && state_ == ConnState::Established) {
    vcnt = app_->next_send(sid, fin, vec, std::size(vec));
    if (vcnt < 0) {
      close_on_app_error(APP_INTERNAL_ERROR, TunnelError::quic_connection("stream layer failed"));
      return std::nullopt;
    }
    // The streams have nothing: queued datagrams fill the packet.
    if (sid == -1 && !dgrams_.empty() && !dgram_turn) {
      dgram_turn = true;
      return NGTCP2_ERR_WRITE_MORE;
    }
  }
  std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
  if (fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
  // ngtcp2 puts MAX_STREAMS at the start of a packet: owed credit rides on one that begins with
  // stream data, which goes out anyway.
  if (credit_owed_ > 0 && sid >= 0 && !packet_open_) return_credit();
  ngtcp2_ssize ndatalen = -1;
  in_ngtcp2_ = true;
  const ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, nullptr, &pi, dest, destlen, &ndatalen, flags, sid, vec,
                                                   static_cast<std::size_t>(vcnt), ts);
  in_ngtcp2_ = false;
  packet_open_ = n == NGTCP2_ERR_WRITE_MORE;
  if (deferred_close_) {
    run_deferred_close();
    return std::nullopt;
  }
  if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
    app_->stream_blocked(sid);
    return NGTCP2_ERR_WRITE_MORE;
  }
  if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
    app_->stream_shut_wr(sid);
    return NGTCP2_ERR_WRITE_MORE;
  }
  if (n < 0 && n != NGTCP2_ERR_WRITE_MORE) return fail_write(static_cast<int>(n));
  if (ndatalen >= 0 && sid >= 0 && app_->data_written(sid, static_cast<std::size_t>(ndatalen)) != 0) {
    close_on_app_error(APP_INTERNAL_ERROR, TunnelError::quic_connection("stream layer failed"));
    return std::nullopt;
  }
  if (fin && ndatalen < 0) app_->fin_not_written(sid, vcnt == 0);
  return n;
}

std::optional<ngtcp2_ssize> QuicConn::write_datagram(std::uint8_t* dest, std::size_t destlen, ngtcp2_pkt_info& pi,
                                                     ngtcp2_tstamp ts) {
  // The path's packets shrank since it was queued: lost, as UDP may be.
  if (dgrams_.front().size() > max_datagram_size()) {
    pop_datagram();
    return NGTCP2_ERR_WRITE_MORE;
  }
  const Bytes& d = dgrams_.front();
  const ngtcp2_vec v{const_cast<std::uint8_t*>(d.data()), d.size()};
  int accepted = 0;
  in_ngtcp2_ = true;
  const ngtcp2_ssize n = ngtcp2_conn_writev_datagram(conn_, nullptr, &pi, dest, destlen, &accepted,
                                                     NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, &v, 1, ts);
  in_ngtcp2_ = false;
  packet_open_ = n == NGTCP2_ERR_WRITE_MORE;
  if (deferred_close_) {
    run_deferred_close();
    return std::nullopt;
  }
  // Refused by the peer's limit: dropped too.
  if (accepted || n == NGTCP2_ERR_INVALID_ARGUMENT) pop_datagram();
  if (n == NGTCP2_ERR_INVALID_ARGUMENT) return NGTCP2_ERR_WRITE_MORE;
  if (n < 0 && n != NGTCP2_ERR_WRITE_MORE) return fail_write(static_cast<int>(n));
  return n;
}

// Tells the peer, closes, and returns the empty result the writers hand to flush(), which then
// stops without touching the connection.
std::nullopt_t QuicConn::fail_write(int rv) {
  ngtcp2_ccerr ccerr;
  ngtcp2_ccerr_default(&ccerr);
  ngtcp2_ccerr_set_liberr(&ccerr, rv, nullptr, 0);
  send_close_packet(ccerr);
  enter_closed(TunnelError::quic_connection(ngtcp2_error(rv).message()));
  return std::nullopt;
}

void QuicConn::flush_soon() {
  if (std::exchange(flush_posted_, true)) return;
  auto later = [self = shared_from_this(), since = flushes_run_] {
    if (self->flushes_run_ != since) return;
    self->flush_posted_ = false;
    self->flush();
  };
  asio::post(strand_, std::move(later));
}

void QuicConn::flush_first() {
  if (in_ngtcp2_) flush_first_ = true;
  flush();
}

void QuicConn::flush() {
  if (state_ == ConnState::Closed || write_blocked_) return;
  // ngtcp2 must not be re-entered from its callbacks: a flush asked for there runs after them.
  if (in_ngtcp2_) return flush_soon();
  ++flushes_run_;
  flush_posted_ = false;
  flush_first_ = false;
  const ngtcp2_tstamp ts = now_ts();
  const std::size_t max_pkt = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
  const std::size_t max_pkts =
      std::clamp<std::size_t>(ngtcp2_conn_get_send_quantum(conn_) / max_pkt, 1, MAX_GSO_SEGMENTS);
  // Room for the largest packet, not the path's: a path-MTU probe is larger than the path's
  // packets so far, and ngtcp2 leaves out what does not fit (the path would keep 1200 bytes).
  // Other packets stay within the path's size.
  const std::size_t room = std::min(ngtcp2_conn_get_max_tx_udp_payload_size(conn_), MAX_UDP_PAYLOAD);
  std::size_t len = 0, seg = 0, count = 0;
  ngtcp2_pkt_info pi{};
  bool dgram_turn = dgram_first_;
  for (;;) {
    const bool dgram = dgram_turn && app_ && state_ == ConnState::Established && !dgrams_.empty();
    const auto n = dgram ? write_datagram(txbuf_.data() + len, room, pi, ts)
                         : write_streams(txbuf_.data() + len, room, pi, ts, dgram_turn);
    if (!n) return;
    if (*n == NGTCP2_ERR_WRITE_MORE) continue;
    const auto size = static_cast<std::size_t>(*n);
    if (size == 0) break;
    dgram_first_ = !dgram_first_;
    dgram_turn = dgram_first_;
    if (count > 0 && size > seg) {
      // A larger packet cannot join a run of smaller ones: send the run first. Should the
      // socket be full, the new packet counts as lost and loss recovery sends it again.
      pending_off_ = 0;
      pending_len_ = len;
      pending_seg_ = seg;
      if (!send_pending()) {
        ngtcp2_conn_update_pkt_tx_time(conn_, ts);
        return arm_timer();
      }
      std::memmove(txbuf_.data(), txbuf_.data() + len, size);
      len = 0;
      count = 0;
    }
    if (count == 0) seg = size;
    len += size;
    ++count;
    if (count == max_pkts || size < seg) {
      pending_off_ = 0;
      pending_len_ = len;
      pending_seg_ = seg;
      ngtcp2_conn_update_pkt_tx_time(conn_, ts);
      send_pending();
      arm_timer();
      return;
    }
  }
  if (len > 0) {
    pending_off_ = 0;
    pending_len_ = len;
    pending_seg_ = seg;
    send_pending();
  }
  // Read before the pacer's next send time is set from what this flush wrote.
  const ngtcp2_tstamp unpaced = count > 0 ? next_expiry() : 0;
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  arm_timer(unpaced);
}

// The largest payload that fits one packet, 0 if datagrams cannot be sent. With a packet of 1452
// bytes and an 18-byte id the overhead is 5 + 18 + 16 = 39, leaving a frame of 1413; its type and
// 2-byte length leave 1410. A smaller limit from the peer replaces the 1413.
std::size_t QuicConn::max_datagram_size() const {
  if (state_ != ConnState::Established) return 0;
  const auto* params = ngtcp2_conn_get_remote_transport_params(conn_);
  if (!params || params->max_datagram_frame_size == 0) return 0;
  const std::size_t overhead = SHORT_HEADER_FIXED + ngtcp2_conn_get_dcid(conn_)->datalen + AEAD_TAG;
  const std::size_t packet = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
  if (packet <= overhead) return 0;
  const std::uint64_t frame = std::min<std::uint64_t>(params->max_datagram_frame_size, packet - overhead);
  // The frame's type byte and its length.
  const std::uint64_t framing = 1 + (frame < 64 ? 1 : frame < 16384 ? 2 : 4);
  return frame > framing ? static_cast<std::size_t>(frame - framing) : 0;
}

// True means queued, not sent: a datagram too large for the path is dropped later in
// write_datagram(). False means the connection is not established or the queue is full.
bool QuicConn::send_datagram(Bytes data) {
  if (state_ != ConnState::Established || dgram_bytes_ + data.size() > DATAGRAM_SEND_BUFFER) return false;
  dgram_bytes_ += data.size();
  dgrams_.push_back(std::move(data));
  // Inside ngtcp2's callbacks the write waits for the flush that follows them.
  if (!in_ngtcp2_) flush();
  return true;
}

// Keeps dgram_bytes_ equal to the bytes queued, on which the limit in send_datagram() relies.
void QuicConn::pop_datagram() {
  dgram_bytes_ -= dgrams_.front().size();
  dgrams_.pop_front();
}

// A single attempt whose result is ignored. With the socket blocked it is left out, since txbuf_
// still holds packets, and the peer has to notice by its idle timeout.
void QuicConn::send_close_packet(const ngtcp2_ccerr& ccerr) {
  if (state_ == ConnState::Closed || write_blocked_) return;
  ngtcp2_pkt_info pi{};
  const ngtcp2_ssize n =
      ngtcp2_conn_write_connection_close(conn_, nullptr, &pi, txbuf_.data(), MAX_UDP_PAYLOAD, &ccerr, now_ts());
  if (n <= 0) return;
  ep_->send(remote_, txbuf_.data(), static_cast<std::size_t>(n), static_cast<std::size_t>(n));
}

void QuicConn::close(std::uint64_t app_error_code, std::string why) {
  close_on_app_error(app_error_code, TunnelError::quic_connection(std::move(why)));
}

void QuicConn::close_on_app_error(std::uint64_t app_error_code, TunnelError why) {
  if (state_ == ConnState::Closed) return;
  // ngtcp2 must not be asked to write from inside its own callback, so the close is kept until the
  // call returns. The first request wins.
  if (in_ngtcp2_) {
    if (!deferred_close_) deferred_close_.emplace(app_error_code, std::move(why));
    return;
  }
  ngtcp2_ccerr ccerr;
  ngtcp2_ccerr_default(&ccerr);
  ngtcp2_ccerr_set_application_error(&ccerr, app_error_code, nullptr, 0);
  send_close_packet(ccerr);
  enter_closed(std::move(why));
}

void QuicConn::enter_closed(TunnelError why) {
  if (state_ == ConnState::Closed) return;
  state_ = ConnState::Closed;
  close_reason_ = std::move(why);
  dgrams_.clear();
  dgram_bytes_ = 0;
  timer_.cancel();
  handshake_wake_.wake();
  if (auto* app = std::exchange(app_, nullptr)) app->connection_closed(*close_reason_);
  ended();
}

void QuicConn::ended() { ep_->close(); }

}  // namespace masque::core::quic
