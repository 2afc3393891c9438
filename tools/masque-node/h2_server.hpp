#pragma once
// The test node's HTTP/2 side: nghttp2 over OpenSSL TLS, classic and four-field CONNECT with the
// padding framing, connect-udp with DATAGRAM capsules, Basic auth and fault switches.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "masque/core/asio.hpp"
#include "masque/core/error.hpp"
#include "masque/core/tunnel.hpp"

namespace masque::node {

struct H2ServerOptions {
  asio::ip::tcp::endpoint listen;
  std::filesystem::path cert_file;
  std::filesystem::path key_file;
  // Required Basic credential; none accepts every request.
  std::optional<core::ProxyCredential> credential;
  // Padding frame length of CONNECT streams; 0 relays plain bytes.
  std::size_t padding = 0;
  // Rewrites a requested target (--map); the identity when unset.
  std::function<core::HostPort(core::HostPort)> map;
  // SETTINGS_ENABLE_CONNECT_PROTOCOL=1 in the node's SETTINGS.
  bool extended_connect = true;
  // Fault switches: answer every CONNECT / connect-udp with this status.
  std::optional<int> connect_status;
  std::optional<int> udp_status;
  // Writes the client's SETTINGS and connection WINDOW_UPDATE as JSON.
  std::optional<std::filesystem::path> settings_log;
  // Never reads what clients send on CONNECT streams (their windows close).
  bool stall_reads = false;
};

class H2Server {
 public:
  // Binds and starts accepting. Errors: Io when the address cannot be bound or the certificate
  // or key cannot be loaded.
  static core::Result<std::shared_ptr<H2Server>> start(const asio::any_io_executor& ex,
                                                       H2ServerOptions options);
  ~H2Server();
  asio::ip::tcp::endpoint local_endpoint() const;

  struct Impl;

 private:
  explicit H2Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace masque::node
