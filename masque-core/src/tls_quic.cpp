// GnuTLS configurations for QUIC node clients.
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <array>

#include "masque/core/fingerprint.hpp"
#include "masque/internal/quic/quic_tls.hpp"

namespace masque::core {

namespace {

// One row of the tables below; both views point at string literals, so a view returned from a row
// stays valid for the whole run.
struct Token {
  std::string_view iana;
  std::string_view gnutls;
};

// IANA names of the profiles mapped to GnuTLS priority keywords.
constexpr std::array SUITE_TOKENS = {
    Token{"TLS_AES_128_GCM_SHA256", "+AES-128-GCM"},
    Token{"TLS_AES_256_GCM_SHA384", "+AES-256-GCM"},
    Token{"TLS_CHACHA20_POLY1305_SHA256", "+CHACHA20-POLY1305"},
};
// The leading plus of each keyword adds it to a priority string that starts from NONE, so nothing
// is enabled unless it is named.
constexpr std::array GROUP_TOKENS = {
    Token{"x25519", "+GROUP-X25519"},
    Token{"secp256r1", "+GROUP-SECP256R1"},
    Token{"secp384r1", "+GROUP-SECP384R1"},
};

// Scans for an exact, case-sensitive match. A suite or group added to a profile needs a row in its
// table too, or building the priority string ends in fatal_bug.
template <std::size_t N>
std::string_view gnutls_token(const std::array<Token, N>& table, std::string_view iana) {
  for (const auto& t : table)
    if (t.iana == iana) return t.gnutls;
  fatal_bug(fmt::format("no GnuTLS keyword for {}", iana));
}

bool is_ip_literal(const std::string& name) {
  boost::system::error_code ec;
  asio::ip::make_address(name, ec);
  return !ec;
}

}  // namespace

// With just TLS_AES_128_GCM_SHA256 and x25519 in the profile, the result is
// "NONE:+VERS-TLS1.3:+AES-128-GCM:+AEAD:+SIGN-ALL:+CTYPE-X509:+COMP-NULL:+GROUP-X25519".
std::string quic_priority_string(bool alternate_profile) {
  // Versions, then the suites and groups in the profile's order; AEAD is the only MAC of
  // TLS 1.3 suites, and every signature algorithm GnuTLS knows is accepted.
  std::string p = "NONE:+VERS-TLS1.3";
  for (auto s : profile_cipher_suites(alternate_profile)) {
    p += ':';
    p += gnutls_token(SUITE_TOKENS, s);
  }
  p += ":+AEAD:+SIGN-ALL:+CTYPE-X509:+COMP-NULL";
  for (auto g : profile_kx_groups(alternate_profile)) {
    p += ':';
    p += gnutls_token(GROUP_TOKENS, g);
  }
  return p;
}

QuicTlsConfig::QuicTlsConfig(std::string priority, bool verify, bool alternate_profile)
    : verify_(verify), alternate_(alternate_profile) {
  const char* err = nullptr;
  if (gnutls_priority_init(&priority_, priority.c_str(), &err) != GNUTLS_E_SUCCESS) {
    fatal_bug("TLS13-only provider config is valid");
  }
  if (gnutls_certificate_allocate_credentials(&creds_) != GNUTLS_E_SUCCESS) {
    fatal_bug("TLS13-only provider config is valid");
  }
  for (auto s : profile_cipher_suites(alternate_profile)) suites_.push_back(s);
}

// Sessions refer to these credentials without owning them, so a configuration has to outlive its
// sessions; the owner made in make_quic_client_session sees to that.
QuicTlsConfig::~QuicTlsConfig() {
  if (creds_) gnutls_certificate_free_credentials(creds_);
  if (priority_) gnutls_priority_deinit(priority_);
}

Result<void> QuicTlsConfig::add_root(std::span<const std::uint8_t> der) {
  gnutls_datum_t d{const_cast<unsigned char*>(der.data()), static_cast<unsigned>(der.size())};
  // GnuTLS returns the number of certificates it added, or a negative code. Zero is therefore not
  // a success here, and it has no error text of its own.
  const int rc = gnutls_certificate_set_x509_trust_mem(creds_, &d, GNUTLS_X509_FMT_DER);
  if (rc < 0) return fail(TunnelError::other(fmt::format("bad CA certificate: {}", gnutls_strerror(rc))));
  if (rc == 0) return fail(TunnelError::other("bad CA certificate: not accepted as a trust root"));
  return {};
}

// The first root that is refused abandons the whole configuration, so a caller never gets one with
// only part of its roots.
Result<std::shared_ptr<QuicTlsConfig>> quic_client_tls(std::string_view ca_pem, bool alternate_profile) {
  auto roots = load_ca_roots(ca_pem);
  if (!roots) return fail(roots.error());
  auto cfg = std::make_shared<QuicTlsConfig>(quic_priority_string(alternate_profile), true, alternate_profile);
  for (const auto& der : roots->der) {
    if (auto r = cfg->add_root(der); !r) return fail(r.error());
  }
  return cfg;
}

std::shared_ptr<QuicTlsConfig> quic_client_tls_insecure(bool alternate_profile) {
  // No trust roots and no verification call: GnuTLS then accepts any certificate.
  return std::make_shared<QuicTlsConfig>(quic_priority_string(alternate_profile), false, alternate_profile);
}

// On success the caller receives the raw session together with the owner of what it points to; on
// failure the session is already released.
Result<QuicClientSession> make_quic_client_session(std::shared_ptr<const QuicTlsConfig> config,
                                                   const std::vector<std::string>& alpn,
                                                   const std::string& server_name) {
  // Holds the server name and the configuration at a fixed heap address, because GnuTLS keeps
  // pointers to the name and the credentials instead of copies.
  struct Owner {
    std::string name;
    std::shared_ptr<const QuicTlsConfig> config;
  };
  auto owner = std::make_shared<const Owner>(Owner{server_name, std::move(config)});
  const auto* name = &owner->name;
  const QuicTlsConfig& cfg = *owner->config;
  gnutls_session_t s = nullptr;
  // QUIC does not use the EndOfEarlyData message of TLS 1.3, hence the second flag.
  int rc = gnutls_init(&s, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA);
  if (rc != GNUTLS_E_SUCCESS) return fail(TunnelError::tls(gnutls_strerror(rc)));
  // For failures after gnutls_init only: it releases the session before it reports the code.
  auto fail_with = [&](int code) {
    gnutls_deinit(s);
    return fail(TunnelError::tls(gnutls_strerror(code)));
  };
  if ((rc = gnutls_priority_set(s, cfg.priority())) != GNUTLS_E_SUCCESS) return fail_with(rc);
  // The ngtcp2 helper reports failure without a GnuTLS code, so a general one stands in for the
  // message.
  if (ngtcp2_crypto_gnutls_configure_client_session(s) != 0) return fail_with(GNUTLS_E_INTERNAL_ERROR);
  if ((rc = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cfg.credentials())) != GNUTLS_E_SUCCESS)
    return fail_with(rc);
  // These entries borrow the bytes of the alpn strings, which is enough because GnuTLS copies the
  // protocols during the call.
  std::vector<gnutls_datum_t> protos;
  for (const auto& a : alpn)
    protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())), static_cast<unsigned>(a.size())});
  // The mandatory flag makes the handshake fail when no protocol is agreed, instead of going on
  // without one.
  if ((rc = gnutls_alpn_set_protocols(s, protos.data(), static_cast<unsigned>(protos.size()), GNUTLS_ALPN_MANDATORY)) !=
      GNUTLS_E_SUCCESS)
    return fail_with(rc);
  // An IP address is checked against the certificate's IP SAN and never sent as SNI.
  if (!is_ip_literal(*name)) {
    rc = gnutls_server_name_set(s, GNUTLS_NAME_DNS, name->data(), name->size());
    if (rc != GNUTLS_E_SUCCESS) return fail_with(rc);
  }
  // Without this call GnuTLS verifies nothing: chain to the roots, validity and name.
  if (cfg.verify()) gnutls_session_set_verify_cert(s, name->c_str(), 0);
  // The name given for verification lies inside the owner, so the owner must be kept until the
  // session is deinitialised.
  return QuicClientSession{s, std::move(owner)};
}

}  // namespace masque::core
