#pragma once
// One error_category per library error space, with the library's own texts.

#include <system_error>

namespace masque::core {

const std::error_category& ngtcp2_category();
const std::error_category& nghttp3_category();

inline std::error_code ngtcp2_error(int rv) { return {rv, ngtcp2_category()}; }
inline std::error_code nghttp3_error(int rv) { return {rv, nghttp3_category()}; }

}  // namespace masque::core
