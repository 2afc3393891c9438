// H2Transport: TCP connect and TLS handshake (an IP address is checked against the IP SAN and never
// sent as SNI; ALPN must be "h2"), then the read loop and the batching write loop.
#include "h2_transport.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cctype>

namespace masque::core {

namespace {

// Size of one TLS read handed to the codec.
constexpr std::size_t READ_CHUNK = 64 * 1024;
// The most a write in signal_write() sends; more goes through the writer's batches.
constexpr std::size_t INLINE_WRITE_MAX = 16 * 1024;

// Whether `name` is a DNS name a certificate can be issued for.
bool valid_dns_name(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  while (!name.empty()) {
    const auto dot = name.find('.');
    const auto label = name.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (unsigned char c : label) {
      if (!std::isalnum(c) && c != '-' && c != '_') return false;
    }
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
    if (name.empty()) return false;
  }
  return true;
}

}  // namespace

H2Transport::H2Transport(const asio::any_io_executor& ex, std::shared_ptr<asio::ssl::context> tls)
    : strand_(serial_executor(ex)),
      tls_ctx_(std::move(tls)),
      tls_(strand_, *tls_ctx_),
      write_wake_(strand_),
      in_(READ_CHUNK) {
  // A session carries many connections and is seldom idle: its record buffers are kept between
  // records rather than freed and made again for each one.
  SSL_clear_mode(tls_.native_handle(), SSL_MODE_RELEASE_BUFFERS);
}

asio::awaitable<Result<void>> H2Transport::connect(SocketAddr addr, const std::string& server_name) {
  // Anything that leaves this function early tears the transport down.
  struct Teardown {
    H2Transport* t;
    bool armed = true;
    ~Teardown() {
      if (armed) t->close();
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
      co_return fail(TunnelError::invalid_target("bad server name: invalid ip address"));
    }
  } else if (!valid_dns_name(server_name)) {
    co_return fail(TunnelError::invalid_target("bad server name: invalid dns name"));
  } else if (SSL_set_tlsext_host_name(ssl, server_name.c_str()) != 1 || SSL_set1_host(ssl, server_name.c_str()) != 1) {
    co_return fail(TunnelError::invalid_target("bad server name: invalid dns name"));
  }

  const auto hec = co_await tls_.handshake(asio::ssl::stream_base::client);
  if (hec) co_return fail(TunnelError::io(hec));
  // A node that did not agree to HTTP/2 would only be understood as garbage.
  const unsigned char* alpn = nullptr;
  unsigned alpn_len = 0;
  SSL_get0_alpn_selected(ssl, &alpn, &alpn_len);
  const std::string_view agreed(reinterpret_cast<const char*>(alpn), alpn_len);
  if (agreed != "h2") {
    co_return fail(
        TunnelError::other(fmt::format("h2 handshake: the node agreed to {} instead of HTTP/2 in TLS (ALPN)",
                                       alpn_len == 0 ? "no application protocol" : fmt::format("\"{}\"", agreed))));
  }
  teardown.armed = false;
  co_return Result<void>{};
}

asio::awaitable<void> H2Transport::run(H2Frames& frames, std::shared_ptr<void> keep) {
  auto done = [](std::exception_ptr) {};
  frames_ = &frames;
  struct Forget {
    H2Transport* t;
    ~Forget() { t->frames_ = nullptr; }
  } forget{this};
  asio::co_spawn(strand_, write_loop(*this, frames, std::move(keep)), std::move(done));
  for (;;) {
    auto [ec, n] = co_await tls_.read_some(in_);
    if (ec) {
      frames.read_failed(ec);
      co_return;
    }
    in_codec_ = true;
    const bool go_on = frames.received(std::span(in_.data(), n));
    in_codec_ = false;
    signal_write();
    if (!go_on) co_return;
  }
}

void H2Transport::signal_write() {
  if (!writer_idle_ || in_codec_ || frames_ == nullptr || !write_now()) write_wake_.wake();
}

bool H2Transport::write_now() {
  if (frames_->finished() || tls_.output_pending()) return false;
  in_codec_ = true;
  const bool produced = frames_->produce(out_, WRITE_BATCH);
  in_codec_ = false;
  if (!produced) {
    codec_failed_ = true;
    return false;
  }
  if (out_.empty()) return frames_->wants_io();
  // A bulk transfer's chunks go through the writer, which gathers them into batches.
  if (out_.size() > INLINE_WRITE_MAX) return false;
  auto [ec, all_sent] = tls_.write_now(out_);
  out_.clear();
  if (ec) write_error_ = ec;
  // The writer closes a connection that has nothing left to do (GOAWAY exchanged).
  return all_sent && frames_->wants_io();
}

asio::awaitable<void> H2Transport::write_loop(H2Transport& self, H2Frames& frames,
                                              [[maybe_unused]] std::shared_ptr<void> keep) {
  for (;;) {
    if (frames.finished()) co_return;
    if (self.write_error_) {
      frames.write_failed(std::exchange(self.write_error_, {}));
      self.close();
      co_return;
    }
    // Frames a write in signal_write() produced and left to the writer come first. While the
    // writer runs, a write asked for from the codec's callbacks only wakes it.
    if (self.codec_failed_ || !frames.produce(self.out_, WRITE_BATCH)) {
      self.close();
      co_return;
    }
    if (!self.out_.empty() || self.tls_.output_pending()) {
      const auto ec = co_await self.tls_.write(self.out_);
      self.out_.clear();
      if (ec) {
        frames.write_failed(ec);
        self.close();
        co_return;
      }
      continue;
    }
    if (!frames.wants_io()) {
      // GOAWAY exchanged (ours or theirs) and nothing left to do.
      self.close();
      co_return;
    }
    self.writer_idle_ = true;
    struct Busy {
      bool& idle;
      ~Busy() { idle = false; }
    } busy{self.writer_idle_};
    co_await self.write_wake_.wait();
  }
}

}  // namespace masque::core
