#pragma once
// TLS client configurations for reaching a node: TLS 1.3 only, the profile's suites and groups,
// trust limited to the node's CA (or no verification in skip-verify mode). QUIC uses GnuTLS
// (QuicTlsConfig), HTTP/2 over TCP uses OpenSSL (an asio::ssl::context, used by TlsStream).

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include <boost/asio/ssl/context.hpp>

#include "masque/core/asio.hpp"
#include "masque/core/error.hpp"

namespace masque::core {

// Trust roots read from a node's `ca_pem`: the DER bytes of each certificate, in file order,
// each one accepted by OpenSSL as a trust root.
struct CaRoots {
  std::vector<std::vector<std::uint8_t>> der;
};

// Reads every CERTIFICATE section of the PEM text; other sections and text between sections
// are skipped. Errors: Io for an unreadable section, Other "no certificates found in CA pem",
// Other "bad CA certificate: {}" for the first certificate refused.
Result<CaRoots> load_ca_roots(std::string_view ca_pem);

// The GnuTLS configuration of an HTTP/3 node client; defined by the QUIC client.
class QuicTlsConfig;

Result<std::shared_ptr<QuicTlsConfig>> quic_client_tls(std::string_view ca_pem, bool alternate_profile);
std::shared_ptr<QuicTlsConfig> quic_client_tls_insecure(bool alternate_profile);

// The OpenSSL configuration of an HTTP/2 node client. The caller sets ALPN and checks the
// server name per connection.
Result<std::shared_ptr<asio::ssl::context>> tcp_client_tls(std::string_view ca_pem, bool alternate_profile);
std::shared_ptr<asio::ssl::context> tcp_client_tls_insecure(bool alternate_profile);

}  // namespace masque::core
