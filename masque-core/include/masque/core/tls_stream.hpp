#pragma once
// TLS over a TCP socket for the HTTP/2 tunnel, with the records batched: one socket read takes
// as much ciphertext as the socket holds (up to READ_BATCH) and one read_some hands out the
// plaintext of every record that arrived, and a write sends all the records it produced in one
// socket write. Asio's ssl::stream moves one record (16 KiB) per system call and per handler,
// which is most of the cost of a bulk transfer.
//
// Errors are those Asio's ssl::stream reports: OpenSSL errors in Asio's ssl category, eof after
// the peer's close_notify, asio::ssl::error::stream_truncated when the connection ends without
// one. Not thread-safe: one strand uses it; a read and a write may be in progress together.

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>

#include "masque/core/asio.hpp"

typedef struct ssl_st SSL;

namespace masque::core {

class TlsStream {
 public:
  // Ciphertext taken from the socket per read.
  static constexpr std::size_t READ_BATCH = 256 * 1024;

  TlsStream(asio::ip::tcp::socket socket, asio::ssl::context& ctx);
  TlsStream(const asio::any_io_executor& ex, asio::ssl::context& ctx) : TlsStream(asio::ip::tcp::socket(ex), ctx) {}
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  asio::ip::tcp::socket& socket() { return socket_; }
  SSL* native_handle() { return ssl_; }

  asio::awaitable<SystemError> handshake(asio::ssl::stream_base::handshake_type type);
  // At least one byte of plaintext, and as much more as arrived with it and fits.
  asio::awaitable<std::pair<SystemError, std::size_t>> read_some(std::span<std::uint8_t> buf);
  // Encrypts all of `data` and sends it, together with any record still waiting to go out.
  asio::awaitable<SystemError> write(std::span<const std::uint8_t> data);
  // Encrypts all of `data` and hands the socket what it takes at once, without waiting. False
  // when something is left over, or the socket failed: the next write() sends the rest (or
  // reports the failure). An error is OpenSSL's, and nothing of `data` is sent then.
  std::pair<SystemError, bool> write_now(std::span<const std::uint8_t> data);
  // Reading can produce records of its own (the answer to a key update); they wait for the
  // next write, or for write({}) when there is nothing else to send.
  bool output_pending() const { return !out_.empty(); }
  // Closes the socket; operations in progress end with an error.
  void close();

 private:
  friend struct TlsStreamBio;
  // One socket read into the ciphertext buffer; the previous contents are all consumed.
  asio::awaitable<SystemError> fill();
  asio::awaitable<SystemError> flush();
  // SSL_write of all of `data` into out_.
  SystemError encrypt(std::span<const std::uint8_t> data);

  asio::ip::tcp::socket socket_;
  SSL* ssl_ = nullptr;
  // Ciphertext read from the socket; OpenSSL takes it from in_[in_pos_, in_len_).
  std::vector<std::uint8_t> in_;
  std::size_t in_pos_ = 0;
  std::size_t in_len_ = 0;
  // An error met after some plaintext was handed out; the next read_some reports it.
  SystemError deferred_;
  // Ciphertext OpenSSL produced, not yet handed to the socket.
  std::vector<std::uint8_t> out_;
  // Ciphertext being written; out_ keeps collecting meanwhile.
  std::vector<std::uint8_t> sending_;
  bool flushing_ = false;
};

}  // namespace masque::core
