// The CA roots of a node: PEM sections read into DER, each refused unless OpenSSL takes it as a
// root. The GnuTLS side is in tls_quic.cpp, the OpenSSL side in tls_tcp.cpp.
#include "masque/core/tls.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>

namespace masque::core {

namespace {

std::string openssl_error_text(unsigned long code) {
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// Whether OpenSSL takes `der` as a trust root; on refusal, the reason.
std::optional<std::string> refuse_root(const std::vector<std::uint8_t>& der) {
  ERR_clear_error();
  const unsigned char* p = der.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!cert) return openssl_error_text(ERR_get_error());
  std::optional<std::string> why;
  // d2i_X509 moves p past what it parsed, so p short of the end means extra bytes.
  if (p != der.data() + der.size()) {
    why = "trailing data after certificate";
  } else if (X509_get0_pubkey(cert) == nullptr) {
    why = "unsupported public key";
  } else {
    // A throwaway store tries the certificate out; it takes its own reference, so both are freed
    // here.
    X509_STORE* store = X509_STORE_new();
    if (X509_STORE_add_cert(store, cert) != 1) why = openssl_error_text(ERR_get_error());
    X509_STORE_free(store);
  }
  X509_free(cert);
  return why;
}

}  // namespace

Result<CaRoots> load_ca_roots(std::string_view ca_pem) {
  BIO* bio = BIO_new_mem_buf(ca_pem.data(), static_cast<int>(ca_pem.size()));
  CaRoots roots;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    ERR_clear_error();
    if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) {
      const unsigned long err = ERR_peek_last_error();
      // Running out of sections is the normal end; anything else is an unreadable section.
      if (ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE) break;
      BIO_free(bio);
      return fail(TunnelError::io(openssl_error_text(err)));
    }
    // Sections with another label, such as a private key, are skipped, but their buffers still
    // have to be freed below.
    if (std::strcmp(name, PEM_STRING_X509) == 0) roots.der.emplace_back(data, data + len);
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  BIO_free(bio);
  if (roots.der.empty()) return fail(TunnelError::other("no certificates found in CA pem"));
  for (const auto& der : roots.der) {
    if (auto why = refuse_root(der)) {
      return fail(TunnelError::other(fmt::format("bad CA certificate: {}", *why)));
    }
  }
  return roots;
}

}  // namespace masque::core
