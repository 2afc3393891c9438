// The built-in deployment values, taken from the generated build_values.hpp so that they never
// appear on a compiler command line.
#include "build_config.hpp"

#include "build_values.hpp"

namespace olvex {

std::string_view builtin_bootstrap_url() { return OLVEX_BUILTIN_BOOTSTRAP_URL; }
std::string_view builtin_bootstrap_token() { return OLVEX_BUILTIN_BOOTSTRAP_TOKEN; }
std::string_view product_site_url() { return OLVEX_BUILTIN_PRODUCT_SITE_URL; }

}  // namespace olvex
