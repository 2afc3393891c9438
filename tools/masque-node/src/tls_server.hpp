#pragma once
// The node's GnuTLS side for QUIC: TLS 1.3 with the node certificate and ALPN "h3", and a
// look at each ClientHello for the record file.

#include <gnutls/gnutls.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common.hpp"

namespace masque::node {

using core::SystemError;

// What a ClientHello offers. Pure data from parse_client_hello.
struct ClientHelloInfo {
  std::vector<std::uint16_t> suites;
  std::vector<std::uint16_t> groups;
  std::vector<std::uint16_t> versions;
  std::vector<std::string> alpn;
  std::string sni;
};

// Parses a ClientHello handshake message (with or without its 4-byte handshake header).
std::optional<ClientHelloInfo> parse_client_hello(std::span<const std::uint8_t> msg);
// IANA names for code points ("TLS_AES_128_GCM_SHA256", "x25519", "TLS1.3"); hex otherwise.
std::string suite_name(std::uint16_t code);
std::string group_name(std::uint16_t code);
std::string version_name(std::uint16_t code);

class TlsServer {
 public:
  static std::expected<std::shared_ptr<TlsServer>, std::string> load(const std::string& cert, const std::string& key,
                                                                     Recorder* recorder);
  ~TlsServer();
  // A server session ready for ngtcp2 (the caller sets the connection reference).
  std::expected<gnutls_session_t, std::string> make_session();

 private:
  TlsServer() = default;
  gnutls_certificate_credentials_t creds_ = nullptr;
  gnutls_priority_t priority_ = nullptr;
  Recorder* recorder_ = nullptr;
};

}  // namespace masque::node
