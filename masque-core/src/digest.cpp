// secret_digest: "sha256:" and the lower-case hex of the secret's SHA-256, through OpenSSL's EVP.
#include "masque/core/digest.hpp"

#include <openssl/evp.h>

namespace masque::core {

std::string secret_digest(std::string_view secret) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(secret.data(), secret.size(), md, &len, EVP_sha256(), nullptr) != 1) return "sha256:?";
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out = "sha256:";
  for (unsigned i = 0; i < len; ++i) {
    // High half first: byte 0xa3 gives "a3".
    out += HEX[md[i] >> 4];
    out += HEX[md[i] & 0xf];
  }
  return out;
}

}  // namespace masque::core
