// TlsStream's BIO, which reads and writes only the stream's own buffers, and the error mapping of
// Asio's ssl::stream; an end of socket before close_notify is stream_truncated.
#include "masque/core/tls_stream.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>
#include <new>

#include <boost/asio/ssl/error.hpp>

#include "masque/core/socket_to_stream.hpp"

namespace masque::core {

// The BIO between OpenSSL and the stream's buffers: reads take ciphertext already read from the
// socket, writes collect ciphertext for the next socket write. Neither touches the socket.
struct TlsStreamBio {
  static TlsStream& stream(BIO* b) { return *static_cast<TlsStream*>(BIO_get_data(b)); }

  static int write_ex(BIO* b, const char* data, std::size_t len, std::size_t* written) {
    auto& s = stream(b);
    BIO_clear_retry_flags(b);
    // Same element type on both sides, so the copy is one memmove.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
    s.out_.insert(s.out_.end(), bytes, bytes + len);
    *written = len;
    return 1;
  }

  static int read_ex(BIO* b, char* data, std::size_t len, std::size_t* read) {
    auto& s = stream(b);
    BIO_clear_retry_flags(b);
    const std::size_t n = std::min(len, s.in_len_ - s.in_pos_);
    *read = n;
    if (n == 0) {
      // OpenSSL keeps a partial record and asks again once fill() has read more.
      BIO_set_retry_read(b);
      return 0;
    }
    std::memcpy(data, s.in_.data() + s.in_pos_, n);
    s.in_pos_ += n;
    return 1;
  }

  static long ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

  static int create(BIO* b) {
    BIO_set_init(b, 1);
    return 1;
  }
  static int destroy(BIO*) { return 1; }

  static BIO_METHOD* method() {
    static BIO_METHOD* const m = [] {
      BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tunnel-tls");
      if (bm == nullptr || BIO_meth_set_write_ex(bm, write_ex) != 1 || BIO_meth_set_read_ex(bm, read_ex) != 1 ||
          BIO_meth_set_ctrl(bm, ctrl) != 1 || BIO_meth_set_create(bm, create) != 1 ||
          BIO_meth_set_destroy(bm, destroy) != 1) {
        throw std::bad_alloc();
      }
      return bm;
    }();
    return m;
  }
};

namespace {

SystemError ssl_category_error(unsigned long code) { return {static_cast<int>(code), asio::error::get_ssl_category()}; }

// SSL_get_error reads the thread's error queue, so nothing stale may be left in it before a call.
// Clearing an empty queue still walks all its slots, several hundred instructions per record.
void clear_stale_errors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

// The error Asio's ssl::stream would report for this outcome of an OpenSSL call.
SystemError ssl_error(int ssl_error_code, unsigned long queued) {
  switch (ssl_error_code) {
    case SSL_ERROR_ZERO_RETURN:
      return asio::error::eof;
    case SSL_ERROR_SSL:
      return ssl_category_error(queued);
    default:
      if (queued != 0) return ssl_category_error(queued);
      return asio::ssl::error::unspecified_system_error;
  }
}

}  // namespace

TlsStream::TlsStream(asio::ip::tcp::socket socket, asio::ssl::context& ctx) : socket_(std::move(socket)) {
  ssl_ = SSL_new(ctx.native_handle());
  if (ssl_ == nullptr) throw boost::system::system_error(ssl_category_error(ERR_get_error()), "SSL_new");
  // As Asio's streams: no read buffer kept while a connection is idle.
  SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
  BIO* bio = BIO_new(TlsStreamBio::method());
  if (bio == nullptr) {
    SSL_free(ssl_);
    throw std::bad_alloc();
  }
  BIO_set_data(bio, this);
  SSL_set_bio(ssl_, bio, bio);
}

TlsStream::~TlsStream() { SSL_free(ssl_); }

void TlsStream::close() {
  SystemError ignored;
  socket_.close(ignored);
}

asio::awaitable<SystemError> TlsStream::fill() {
  if (in_.size() < READ_BATCH) in_.resize(READ_BATCH);
  in_pos_ = in_len_ = 0;
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(in_), use_nothrow);
  if (ec) {
    // The end of the socket is a clean end only after the peer's close_notify.
    if (ec == asio::error::eof && (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) == 0) {
      co_return asio::ssl::error::stream_truncated;
    }
    co_return ec;
  }
  in_len_ = n;
  co_return SystemError{};
}

asio::awaitable<SystemError> TlsStream::flush() {
  // A flush already in progress sends what is added meanwhile.
  if (flushing_) co_return SystemError{};
  flushing_ = true;
  SystemError result;
  while (!out_.empty()) {
    sending_.clear();
    std::swap(sending_, out_);
    asio::const_buffer whole = asio::buffer(sending_);
    if (auto ec = co_await write_ready(socket_, std::span(&whole, 1))) {
      result = ec;
      break;
    }
  }
  flushing_ = false;
  co_return result;
}

asio::awaitable<SystemError> TlsStream::handshake(asio::ssl::stream_base::handshake_type type) {
  if (type == asio::ssl::stream_base::client) {
    SSL_set_connect_state(ssl_);
  } else {
    SSL_set_accept_state(ssl_);
  }
  for (;;) {
    clear_stale_errors();
    const int r = SSL_do_handshake(ssl_);
    const int e = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
    const unsigned long queued = ERR_get_error();
    // Handshake messages, and the alert of a failed handshake, go out first.
    const SystemError sent = co_await flush();
    if (e == SSL_ERROR_NONE) co_return sent;
    if (e != SSL_ERROR_WANT_READ) co_return ssl_error(e, queued);
    if (sent) co_return sent;
    if (auto ec = co_await fill()) co_return ec;
  }
}

asio::awaitable<std::pair<SystemError, std::size_t>> TlsStream::read_some(std::span<std::uint8_t> buf) {
  if (deferred_) co_return std::pair{std::exchange(deferred_, {}), std::size_t{0}};
  std::size_t got = 0;
  while (got < buf.size()) {
    // With every read byte handed to OpenSSL and no record part left in it, another call could
    // only say "want read": wait for the socket straight away, or hand over what came.
    if (in_pos_ == in_len_ && SSL_has_pending(ssl_) == 0) {
      if (got > 0) break;
      if (auto ec = co_await fill()) co_return std::pair{ec, std::size_t{0}};
      continue;
    }
    clear_stale_errors();
    std::size_t n = 0;
    const int r = SSL_read_ex(ssl_, buf.data() + got, buf.size() - got, &n);
    if (r == 1) {
      got += n;
      continue;
    }
    const int e = SSL_get_error(ssl_, r);
    const unsigned long queued = ERR_get_error();
    // What arrived goes out now; an error or the wait for more comes with the next call.
    if (got > 0) {
      if (e != SSL_ERROR_WANT_READ) deferred_ = ssl_error(e, queued);
      break;
    }
    if (e != SSL_ERROR_WANT_READ) co_return std::pair{ssl_error(e, queued), std::size_t{0}};
    if (auto ec = co_await fill()) co_return std::pair{ec, std::size_t{0}};
  }
  co_return std::pair{SystemError{}, got};
}

SystemError TlsStream::encrypt(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    clear_stale_errors();
    std::size_t n = 0;
    const int r = SSL_write_ex(ssl_, data.data(), data.size(), &n);
    if (r != 1) {
      const int e = SSL_get_error(ssl_, r);
      return ssl_error(e, ERR_get_error());
    }
    data = data.subspan(n);
  }
  return {};
}

asio::awaitable<SystemError> TlsStream::write(std::span<const std::uint8_t> data) {
  if (auto ec = encrypt(data)) co_return ec;
  co_return co_await flush();
}

std::pair<SystemError, bool> TlsStream::write_now(std::span<const std::uint8_t> data) {
  if (auto ec = encrypt(data)) return {ec, false};
  // A flush in progress owns the socket's write side.
  if (flushing_) return {{}, false};
  if (!socket_.non_blocking()) {
    SystemError ignored;
    socket_.non_blocking(true, ignored);
  }
  std::size_t sent = 0;
  while (sent < out_.size()) {
    SystemError ec;
    const std::size_t n = socket_.write_some(asio::buffer(out_.data() + sent, out_.size() - sent), ec);
    if (ec) break;
    sent += n;
  }
  out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(sent));
  return {{}, out_.empty()};
}

}  // namespace masque::core
