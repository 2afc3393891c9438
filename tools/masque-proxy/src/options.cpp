// The flag table and the rules across flags: a secret comes from its flag (with a warning), its
// one-line file or its variable, and a static node needs --ca or --skip-verify.
#include "options.hpp"

#include <charconv>
#include <cstdlib>

#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include "masque/core/log.hpp"

namespace masque::proxy {

namespace {

// Turns the argument list into an engine configuration in two passes. parse_options looks up each
// argument in the table behind flags() and runs that row's apply function, which stores a value in
// ProxyOptions or returns an error text. engine_config then checks the stored fields against each
// other and reads the secrets and the certificate file, so those rules hold in whatever order the
// flags came. usage prints the same table, so a new row appears in the help without further work.
// Failures are returned as text, and printing them is left to the caller.
constexpr const char* TOKEN_ENV = "MASQUE_PROXY_TOKEN";
constexpr const char* PASSWORD_ENV = "MASQUE_PROXY_PASSWORD";

// The text is queued in ProxyOptions::warnings instead of logged, because main sets the final log
// filter only after parsing. A flag given twice queues the same text twice; main drops the repeat.
std::string visible_secret(std::string_view flag, std::string_view file_flag, std::string_view env) {
  return fmt::format("{} on the command line can be read by every user of this machine; use {} or {}", flag, file_flag,
                     env);
}

std::expected<std::string, std::string> read_whole(const std::string& path, std::string_view flag) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  // Tests the file stream and not the string stream: copying an empty file sets the fail bit on
  // `ss`, yet an empty file is a valid, empty result here. A file that could not be opened leaves
  // `in` failed.
  if (!in) return std::unexpected(fmt::format("{}: cannot read {}", flag, path));
  return ss.str();
}

// A secret from its flag, its file (one line; the line end is not part of it) or its
// environment variable, in that order; at most one of flag and file.
std::expected<std::optional<std::string>, std::string> secret(const std::optional<std::string>& value,
                                                              const std::optional<std::string>& file,
                                                              std::string_view flag, std::string_view file_flag,
                                                              const char* env) {
  if (value && file) return std::unexpected(fmt::format("{} and {} exclude each other", flag, file_flag));
  // Presence decides, not content: `--token=` stores an empty string, which still counts as given
  // and keeps the environment variable from being consulted.
  if (value) return value;
  if (file) {
    auto text = read_whole(*file, file_flag);
    if (!text) return std::unexpected(text.error());
    // Removes at most one line end, LF first and then CR, so "abc\r\n" becomes "abc". With
    // "abc\n\n" one LF remains and the check below refuses the file. Spaces are kept as part of
    // the secret.
    if (text->ends_with('\n')) text->pop_back();
    if (text->ends_with('\r')) text->pop_back();
    if (text->find_first_of("\r\n") != std::string::npos) {
      return std::unexpected(fmt::format("{}: {} holds more than one line", file_flag, *file));
    }
    return *text;
  }
  // A variable that is set but empty still yields a secret, an empty one; only an unset variable
  // gives nullopt.
  if (const char* v = std::getenv(env)) return std::string(v);
  return std::nullopt;
}

// One row of the option table. `name` includes the leading dashes and is compared whole, so
// abbreviations do not match. The views do not own their text, so rows must be built from string
// literals or other storage that lives as long as the table.
struct Flag {
  std::string_view name;
  // Empty for a flag that takes no value.
  std::string_view value_name;
  std::string_view help;
  // Applies the value; returns an error text when it is not acceptable.
  std::function<std::optional<std::string>(ProxyOptions&, std::string_view)> apply;
};

// Built on the first call and shared by parsing and help. The row order is the order of the help
// text.
const std::vector<Flag>& flags() {
  static const std::vector<Flag> table = {
      {"--listen", "ADDR:PORT", "SOCKS5 listen address (default 127.0.0.1:41080; port 0 picks one)",
       [](ProxyOptions& o, std::string_view v) -> std::optional<std::string> {
         auto addr = core::parse_socket_addr(v);
         if (!addr) return fmt::format("--listen: not an IP address with port: {}", v);
         o.listen = *addr;
         return std::nullopt;
       }},
      {"--bootstrap-url", "URLS", "control-plane base URLs, comma-separated",
       [](ProxyOptions& o, std::string_view v) -> std::optional<std::string> {
         // Stored unsplit; the comma-separated list goes on to the bootstrap settings as one
         // string.
         o.bootstrap_url = std::string(v);
         return std::nullopt;
       }},
      {"--token-file", "FILE", "file holding the control-plane bearer token (or MASQUE_PROXY_TOKEN)",
       [](ProxyOptions& o, std::string_view v) -> std::optional<std::string> {
         o.token_file = std::string(v);
         return std::nullopt;
       }},
      {"--token", "TOKEN", "control-plane bearer token; other users see it: prefer --token-file",
       [](ProxyOptions& o, std::string_view v) -> std::optional<std::string> {
         o.token = std::string(v);
         o.warnings.push_back(visible_secret("--token", "--token-file", TOKEN_ENV));
         return std::nullopt;
       }},
      {"--client-id", "ID", "client identifier sent to the control plane",
       [](ProxyOptions& o, std::string_view v) -> std::optional<std::string> {
         o.config.client_id = std::string(v);
         return std::nullopt;
       }},
      {"--static-node", "ADDR:PORT", "use this node instead of the control plane",
       [](ProxyOptions& o, std::string_view v) -> std::optional<std::string> {
         auto addr = core::parse_socket_addr(v);
         if (!addr) return fmt::format("--static-node: not an IP address with port: {}", v);
         o.static_node = *addr;
         return std::nullopt;
       }},
      {"--server-name", "NAME", "TLS server name of the static node (default: its address)",
       [](ProxyOptions& o, std::string_view v) -> std::optional<std::string> {
         o.server_name = std::string(v);
         return std::nullopt;
       }},
      {"--ca", "FILE", "PEM file of the static node's certificate authority",
       [](ProxyOptions& o, std::string_view v) -> std::optional<std::string> {
         o.ca_file = std::string(v);
         return std::nullopt;
       }},
      {"--user", "NAME", "user name presented to the static node",
       [](ProxyOptions& o, std::string_view v) -> std::optional<std::string> {
         o.user = std::string(v);
         return std::nullopt;
       }},
      {"--password-file", "FILE", "file holding the static node's password (or MASQUE_PROXY_PASSWORD)",
       [](ProxyOptions& o, std::string_view v) -> std::optional<std::string> {
         o.password_file = std::string(v);
         return std::nullopt;
       }},
      {"--password", "SECRET", "password presented to the static node; other users see it: prefer --password-file",
       [](ProxyOptions& o, std::string_view v) -> std::optional<std::string> {
         o.password = std::string(v);
         o.warnings.push_back(visible_secret("--password", "--password-file", PASSWORD_ENV));
         return std::nullopt;
       }},
      {"--skip-verify", "", "do not verify the static node's certificate",
       [](ProxyOptions& o, std::string_view) -> std::optional<std::string> {
         o.skip_verify = true;
         return std::nullopt;
       }},
      {"--padding", "N", "padding frame length of tunnelled streams, 0 = off (default 1300)",
       [](ProxyOptions& o, std::string_view v) -> std::optional<std::string> {
         std::uint64_t n = 0;
         const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
         // The second test refuses trailing text: "12x" parses as 12 but stops at the x. Empty
         // input, a sign and a number beyond 64 bits are refused through `ec`.
         if (ec != std::errc() || end != v.data() + v.size()) return fmt::format("--padding: not a number: {}", v);
         o.config.padding_frame_len = n;
         return std::nullopt;
       }},
      {"--tunnel-all", "", "send every connection through the tunnel",
       [](ProxyOptions& o, std::string_view) -> std::optional<std::string> {
         o.config.tunnel_all = true;
         return std::nullopt;
       }},
      {"--use-h2", "", "HTTP/2 only",
       [](ProxyOptions& o, std::string_view) -> std::
                                                 optional<std::string> {
                                                   // Whichever of the two transport flags comes second
                                                   // finds the other's mode already stored and fails,
                                                   // so both rows need this check. Repeating the same
                                                   // flag is accepted.
                                                   if (o.config.transport_mode == engine::TransportMode::H3Only) {
                                                     return "--use-h2 and --use-h3-only exclude each other";
                                                   }
                                                   o.config.transport_mode = engine::TransportMode::H2Only;
                                                   return std::nullopt;
                                                 }},
      {"--use-h3-only", "", "HTTP/3 only",
       [](ProxyOptions& o, std::string_view) -> std::
                                                 optional<std::string> {
                                                   if (o.config.transport_mode == engine::TransportMode::H2Only) {
                                                     return "--use-h2 and --use-h3-only exclude each other";
                                                   }
                                                   o.config.transport_mode = engine::TransportMode::H3Only;
                                                   return std::nullopt;
                                                 }},
      {"--alternate-profile", "", "use the second client fingerprint profile",
       [](ProxyOptions& o, std::string_view) -> std::optional<std::string> {
         o.config.alternate_profile = true;
         return std::nullopt;
       }},
      {"--no-bootstrap-routes", "", "keep the built-in routes instead of the control plane's",
       [](ProxyOptions& o, std::string_view) -> std::optional<std::string> {
         o.config.use_bootstrap_routes = false;
         return std::nullopt;
       }},
      {"--refresh-every", "SECONDS", "fetch the bootstrap document again this often (default never)",
       [](ProxyOptions& o, std::string_view v) -> std::optional<std::string> {
         const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), o.refresh_every);
         // Zero is refused although it is the field's default: "never" is expressed by leaving the
         // flag out. Input such as "30s" has already written 30 to the field, but the error
         // discards the whole ProxyOptions.
         if (ec != std::errc() || end != v.data() + v.size() || o.refresh_every == 0)
           return fmt::format("--refresh-every: not a positive number: {}", v);
         return std::nullopt;
       }},
      {"--log-level", "FILTER", "log filter, e.g. debug or info,masque_engine=debug",
       [](ProxyOptions& o, std::string_view v) -> std::optional<std::string> {
         // Setting the filter is also how the text is validated, so it takes effect during
         // parsing, even if a later argument fails. main applies the stored text again afterwards.
         if (!core::log::set_filter(v)) return fmt::format("--log-level: not a log filter: {}", v);
         o.log_level = std::string(v);
         return std::nullopt;
       }},
      {"--help", "", "show this text",
       [](ProxyOptions& o, std::string_view) -> std::
                                                 optional<std::string> {
                                                   // Parsing goes on after this flag, so a bad argument
                                                   // later on still gives an error instead of the help
                                                   // text. main tests `help` before calling
                                                   // engine_config, so the rules across flags do not
                                                   // get in its way.
                                                   o.help = true;
                                                   return std::nullopt;
                                                 }},
  };
  return table;
}

}  // namespace

// Stops at the first error. When a flag that takes a value is repeated, the later value replaces
// the earlier one.
std::expected<ProxyOptions, std::string> parse_options(const std::vector<std::string_view>& args) {
  ProxyOptions o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    std::optional<std::string_view> inline_value;
    // Splits at the first '=' only, so `--token=a=b` gives the value "a=b".
    if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      inline_value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    }
    const auto& table = flags();
    const auto flag = std::find_if(table.begin(), table.end(), [&](const Flag& f) { return f.name == arg; });
    if (flag == table.end()) return std::unexpected(fmt::format("unknown option: {}", args[i]));
    std::string_view value;
    if (!flag->value_name.empty()) {
      if (inline_value) {
        value = *inline_value;
      } else if (i + 1 < args.size()) {
        // Takes the next argument as it stands, even if it starts with dashes: `--user --help`
        // sets the user name to "--help". Advancing `i` keeps the value from being parsed as a
        // flag itself.
        value = args[++i];
      } else {
        return std::unexpected(fmt::format("{} needs a value ({})", flag->name, flag->value_name));
      }
    } else if (inline_value) {
      // Refuses `--skip-verify=false`, which would otherwise switch the option on.
      return std::unexpected(fmt::format("{} takes no value", flag->name));
    }
    if (auto err = flag->apply(o, value)) return std::unexpected(std::move(*err));
  }
  return o;
}

// Works on a copy of the stored settings and leaves the options unchanged. Both secrets are
// resolved first, so an unreadable token file is an error even without --bootstrap-url.
std::expected<engine::EngineConfig, std::string> engine_config(const ProxyOptions& o) {
  engine::EngineConfig c = o.config;
  auto token = secret(o.token, o.token_file, "--token", "--token-file", TOKEN_ENV);
  if (!token) return std::unexpected(token.error());
  auto password = secret(o.password, o.password_file, "--password", "--password-file", PASSWORD_ENV);
  if (!password) return std::unexpected(password.error());
  if (o.bootstrap_url) c.bootstrap = engine::BootstrapSettings{*o.bootstrap_url, token->value_or("")};
  // Compares presence after the password has been resolved, so one from the file or the
  // environment variable counts too: with that variable set and no --user, this fails.
  if (o.user.has_value() != password->has_value()) return std::unexpected("--user and --password go together");
  if (!o.static_node) {
    // The password needs no test of its own here, since the check above ensures it is present
    // exactly when `user` is.
    if (o.server_name || o.ca_file || o.user || o.skip_verify) {
      return std::unexpected("--server-name, --ca, --user, --password and --skip-verify need --static-node");
    }
    return c;
  }
  engine::StaticNode node;
  node.addr = *o.static_node;
  node.server_name = o.server_name.value_or(core::ip_to_string(o.static_node->address()));
  node.skip_verify = o.skip_verify;
  // The first star unwraps the expected, the second the optional inside it. The second is valid
  // only because of the earlier check that a user name comes with a password.
  if (o.user) node.credential = core::ProxyCredential{*o.user, **password};
  // --ca and --skip-verify may be combined; the node then carries both the file's text and the
  // flag. The text is not checked for being PEM here.
  if (o.ca_file) {
    auto pem = read_whole(*o.ca_file, "--ca");
    if (!pem) return std::unexpected(pem.error());
    node.ca_pem = std::move(*pem);
  } else if (!o.skip_verify) {
    return std::unexpected("--static-node needs --ca FILE or --skip-verify");
  }
  // Bootstrap settings made above stay in place, so a configuration can carry both them and a
  // static node.
  c.static_node = std::move(node);
  return c;
}

std::string usage() {
  std::string out = "usage: masque-proxy [options]\n";
  for (const auto& f : flags()) {
    const auto left = f.value_name.empty() ? std::string(f.name) : fmt::format("{} {}", f.name, f.value_name);
    // Pads the left part to 24 columns; `--static-node ADDR:PORT` takes 23. A longer entry is not
    // cut but pushes its help text out of line.
    out += fmt::format("  {:<24} {}\n", left, f.help);
  }
  return out;
}

}  // namespace masque::proxy
