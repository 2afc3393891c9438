// The OpenSSL side of the node TLS configuration: the SSL_CTX used for HTTP/2 over TCP.
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <string>

#include "masque/core/fingerprint.hpp"
#include "masque/core/tls.hpp"

namespace masque::core {

namespace {

// OpenSSL spells some groups differently from their IANA names.
std::string_view openssl_group_name(std::string_view iana) {
  if (iana == "secp256r1") return "P-256";
  if (iana == "secp384r1") return "P-384";
  if (iana == "x25519") return "X25519";
  return iana;
}

std::string join(std::span<const std::string_view> items, bool groups) {
  std::string out;
  for (auto item : items) {
    if (!out.empty()) out += ':';
    out += groups ? openssl_group_name(item) : item;
  }
  return out;
}

// Signature schemes offered when certificates are not checked, in this order.
constexpr const char* SKIP_VERIFY_SIGALGS =
    "ecdsa_secp256r1_sha256:ecdsa_secp384r1_sha384:ed25519:rsa_pss_rsae_sha256:"
    "rsa_pkcs1_sha256:rsa_pkcs1_sha384";

// TLS 1.3 only with the profile's suites and groups. These settings are constants, so a
// refusal is a programming error.
std::shared_ptr<asio::ssl::context> profile_context(bool alternate_profile) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX* native = ctx->native_handle();
  const auto suites = join(profile_cipher_suites(alternate_profile), false);
  const auto groups = join(profile_kx_groups(alternate_profile), true);
  if (SSL_CTX_set_min_proto_version(native, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_ciphersuites(native, suites.c_str()) != 1 || SSL_CTX_set1_groups_list(native, groups.c_str()) != 1) {
    fatal_bug("TLS13-only provider config is valid");
  }
  SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  return ctx;
}

}  // namespace

Result<std::shared_ptr<asio::ssl::context>> tcp_client_tls(std::string_view ca_pem, bool alternate_profile) {
  auto roots = load_ca_roots(ca_pem);
  if (!roots) return fail(roots.error());
  auto ctx = profile_context(alternate_profile);
  // A fresh store: only the node's CA is trusted, never the system's roots.
  X509_STORE* store = X509_STORE_new();
  for (const auto& der : roots->der) {
    const unsigned char* p = der.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    // load_ca_roots has already checked that each one parses and is accepted.
    if (!cert || X509_STORE_add_cert(store, cert) != 1) {
      X509_free(cert);
      X509_STORE_free(store);
      return fail(TunnelError::other("bad CA certificate: refused by the trust store"));
    }
    X509_free(cert);
  }
  SSL_CTX_set_cert_store(ctx->native_handle(), store);
  ctx->set_verify_mode(asio::ssl::verify_peer);
  return ctx;
}

std::shared_ptr<asio::ssl::context> tcp_client_tls_insecure(bool alternate_profile) {
  auto ctx = profile_context(alternate_profile);
  if (SSL_CTX_set1_sigalgs_list(ctx->native_handle(), SKIP_VERIFY_SIGALGS) != 1) {
    fatal_bug("TLS13-only provider config is valid");
  }
  ctx->set_verify_mode(asio::ssl::verify_none);
  return ctx;
}

}  // namespace masque::core
