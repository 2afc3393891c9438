#pragma once
// Command-line options of masque-proxy. Each flag is one row of a table: adding a setting means
// adding a field and a row.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "masque/core/tunnel.hpp"
#include "masque/engine/engine.hpp"
#include "masque/engine/proxy.hpp"

namespace masque::proxy {

struct ProxyOptions {
  // Where the SOCKS5 front door listens.
  core::SocketAddr listen = engine::LOCAL_PROXY_ADDR;
  bool help = false;

  // Engine settings that map one to one (padding, tunnel_all, transport_mode, alternate_profile,
  // use_bootstrap_routes, client_id).
  engine::EngineConfig config;
  // Pieces of the bootstrap settings and of the static node, assembled by engine_config().
  std::optional<std::string> bootstrap_url;
  // The token and the password come from a file, the environment (MASQUE_PROXY_TOKEN,
  // MASQUE_PROXY_PASSWORD) or, visible to every local user, the command line.
  std::optional<std::string> token;
  std::optional<std::string> token_file;
  std::optional<core::SocketAddr> static_node;
  std::optional<std::string> server_name;
  std::optional<std::string> ca_file;
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::optional<std::string> password_file;
  bool skip_verify = false;
  // Bootstrap refresh period in seconds, 0 = never (a test aid: the desktop program refreshes on
  // its own schedule).
  unsigned refresh_every = 0;
  // Log filter directives ("debug", "info,masque_engine=debug"); the environment's otherwise.
  std::optional<std::string> log_level;
  // Warnings for the log once it is set up: secrets given on the command line.
  std::vector<std::string> warnings;
};

// The engine configuration of the options: bootstrap settings when a URL is given, the static
// node when an address is given (its CA, and the token and password files, read). The error is
// a one-line text.
std::expected<engine::EngineConfig, std::string> engine_config(const ProxyOptions& options);

// Parses the arguments after the program name ("--flag VALUE" or "--flag=VALUE"). The error is
// a one-line text for the user.
std::expected<ProxyOptions, std::string> parse_options(const std::vector<std::string_view>& args);
// The usage text, one line per flag.
std::string usage();

}  // namespace masque::proxy
