#pragma once
// Deployment values fixed when the program is built (CMake cache settings; empty by default).

#include <string_view>

namespace olvex {

std::string_view builtin_bootstrap_url();
std::string_view builtin_bootstrap_token();
std::string_view product_site_url();

}  // namespace olvex
