#pragma once
// The GnuTLS side of a node client's QUIC configuration, and the per-connection TLS session
// made from it.

#include <gnutls/gnutls.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "masque/core/error.hpp"
#include "masque/core/tls.hpp"

namespace masque::core {

// Immutable once built; shared by the node client and every connection made from it.
class QuicTlsConfig {
 public:
  QuicTlsConfig(std::string priority, bool verify, bool alternate_profile);
  ~QuicTlsConfig();
  QuicTlsConfig(const QuicTlsConfig&) = delete;
  QuicTlsConfig& operator=(const QuicTlsConfig&) = delete;

  // TLS 1.3 only, the profile's suites and groups in order.
  gnutls_priority_t priority() const { return priority_; }
  // Trust roots (empty in skip-verify mode); no client certificate.
  gnutls_certificate_credentials_t credentials() const { return creds_; }
  // Whether the chain, validity period and server name are checked.
  bool verify() const { return verify_; }
  bool alternate_profile() const { return alternate_; }
  // The IANA names of the suites on offer, in order.
  const std::vector<std::string_view>& suites() const { return suites_; }
  // ALPN protocol ids offered on every connection ("h3").
  const std::vector<std::string>& alpn() const { return alpn_; }

  // Adds one DER certificate as a trust root; the GnuTLS reason when refused.
  Result<void> add_root(std::span<const std::uint8_t> der);

 private:
  gnutls_priority_t priority_ = nullptr;
  gnutls_certificate_credentials_t creds_ = nullptr;
  bool verify_;
  bool alternate_;
  std::vector<std::string_view> suites_;
  std::vector<std::string> alpn_{"h3"};
};

// Builds the GnuTLS priority string of a profile ("NONE:+VERS-TLS1.3:+AES-128-GCM:...").
std::string quic_priority_string(bool alternate_profile);

// A client TLS session for one QUIC connection: priority, credentials, ALPN, the server name
// as SNI unless it is an IP address, and certificate verification against it when the
// configuration verifies.
struct QuicClientSession {
  gnutls_session_t session;
  // What GnuTLS points to for the session's whole life: the server name, and the configuration
  // whose priority and credentials it uses. The connection holds it and lets go of it after the
  // session: GnuTLS 3.7 counts the users of a priority without a lock, so a configuration freed
  // on one thread while a session of it ends on another could leak the priority, and freed
  // credentials would be read after their end.
  std::shared_ptr<const void> owner;
};
// Errors carry the GnuTLS text.
Result<QuicClientSession> make_quic_client_session(std::shared_ptr<const QuicTlsConfig> cfg,
                                                   const std::vector<std::string>& alpn,
                                                   const std::string& server_name);

}  // namespace masque::core
