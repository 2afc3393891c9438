#pragma once
// What may be written down in place of a secret.

#include <string>
#include <string_view>

namespace masque::core {

// "sha256:" and the lowercase hex SHA-256 of `secret`. Equal secrets give equal digests, and
// the secret cannot be read back: record files keep this instead of credentials.
std::string secret_digest(std::string_view secret);

}  // namespace masque::core
