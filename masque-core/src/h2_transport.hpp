#pragma once
// The transport of one HTTP/2 connection to a node: TLS over TCP, one reader and one writer.
// The codec on top (h2_client_conn) sees it only through H2Frames: received bytes go up,
// frames to send come down in batches of about WRITE_BATCH bytes, one TLS write each.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "masque/core/asio.hpp"
#include "masque/core/error.hpp"
#include "masque/core/tls_stream.hpp"
#include "masque/core/tunnel.hpp"
#include "masque/internal/wake.hpp"

namespace masque::core {

// The codec as the transport drives it. Every call happens on the transport's strand.
class H2Frames {
 public:
  virtual ~H2Frames() = default;
  // Bytes read from the node. False once the connection must end.
  virtual bool received(std::span<const std::uint8_t> data) = 0;
  // The reader stopped with `ec` (the node closed, or the socket failed).
  virtual void read_failed(const SystemError& ec) = 0;
  // Appends frames to `out` up to about `limit` bytes. False when the codec failed.
  virtual bool produce(std::vector<std::uint8_t>& out, std::size_t limit) = 0;
  // A TLS write failed; the transport closes after this.
  virtual void write_failed(const SystemError& ec) = 0;
  // Whether the connection ended and the writer should stop.
  virtual bool finished() const = 0;
  // Whether the codec still expects to read or to write; the writer closes when it does not.
  virtual bool wants_io() const = 0;
};

class H2Transport {
 public:
  // Where the connection runs: a strand, or a worker's context (one thread runs it).
  using Strand = asio::any_io_executor;
  // The writer gathers frames up to about this size into one TLS write.
  static constexpr std::size_t WRITE_BATCH = 64 * 1024;

  H2Transport(const asio::any_io_executor& ex, std::shared_ptr<asio::ssl::context> tls);

  const Strand& strand() const { return strand_; }

  // TCP connect, the server-name checks, the TLS handshake; the node must agree to "h2".
  // On the strand. Closes the socket again when it fails.
  asio::awaitable<Result<void>> connect(SocketAddr addr, const std::string& server_name);
  // Runs the writer beside the reader and returns when the reader ends. `keep` holds the
  // codec alive for the writer.
  asio::awaitable<void> run(H2Frames& frames, std::shared_ptr<void> keep);
  // The codec has something to send. While the writer waits and the codec is not in a call
  // from here, a small output (the frames of an open, a short message, a window update) is
  // written at once, in this call: no turn of the event loop before it leaves. Anything else
  // wakes the writer, which gathers a batch.
  void signal_write();
  void close() { tls_.close(); }

 private:
  static asio::awaitable<void> write_loop(H2Transport& self, H2Frames& frames, std::shared_ptr<void> keep);
  // What the writer would do next, done here; false when the writer must be woken for it.
  bool write_now();

  Strand strand_;
  std::shared_ptr<asio::ssl::context> tls_ctx_;
  TlsStream tls_;
  WakeSignal write_wake_;
  std::vector<std::uint8_t> in_;
  // Frames produced and not yet handed to TLS.
  std::vector<std::uint8_t> out_;
  // Set while run() goes on: the codec.
  H2Frames* frames_ = nullptr;
  // The writer waits for a wake-up, with nothing of its own in progress.
  bool writer_idle_ = false;
  // The codec is in a call from the transport (its callbacks may ask for a write).
  bool in_codec_ = false;
  // A failure of a write made in signal_write(), for the writer to act on: TLS's, or the
  // codec's (which has recorded why).
  SystemError write_error_;
  bool codec_failed_ = false;
};

}  // namespace masque::core
