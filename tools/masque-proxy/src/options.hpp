#pragma once
// Command-line options of masque-proxy. Each flag is one row of a table: adding a setting means
// adding a field and a row.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "masque/core/tunnel.hpp"
#include "masque/engine/proxy.hpp"

namespace masque::proxy {

struct ProxyOptions {
  // Where the SOCKS5 front door listens.
  core::SocketAddr listen = engine::LOCAL_PROXY_ADDR;
  bool help = false;
};

// Parses the arguments after the program name ("--flag VALUE" or "--flag=VALUE"). The error is
// a one-line text for the user.
std::expected<ProxyOptions, std::string> parse_options(const std::vector<std::string_view>& args);
// The usage text, one line per flag.
std::string usage();

}  // namespace masque::proxy
