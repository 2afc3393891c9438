# Turns the system's CA bundle (Mozilla's list as Debian ships it) into a source file.
# Usage: cmake -DIN=bundle.crt -DOUT=public_roots.cpp -P embed_roots.cmake
file(READ "${IN}" pem)
string(REGEX MATCHALL "-----BEGIN CERTIFICATE-----" certs "${pem}")
list(LENGTH certs count)
if(count EQUAL 0)
  message(FATAL_ERROR "no certificates in ${IN}")
endif()
if(pem MATCHES "\\)olvex_roots\"")
  message(FATAL_ERROR "${IN} contains the raw string delimiter")
endif()
file(WRITE "${OUT}.tmp"
"// Generated from ${IN} when the program is built: ${count} public web roots.
#include \"masque/engine/http_client.hpp\"

namespace masque::engine {

std::string_view public_web_roots_pem() {
  static constexpr char pem[] = R\"olvex_roots(${pem})olvex_roots\";
  return {pem, sizeof pem - 1};
}

}  // namespace masque::engine
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
