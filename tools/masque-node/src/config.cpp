// The flag table of masque-node and its parsers (numbers, NAME=VALUE pairs, statuses, endpoints);
// an unknown flag or a bad value is refused with its name.
#include "config.hpp"

#include <charconv>
#include <functional>

#include "masque/core/tunnel.hpp"

namespace masque::node {

namespace {

// The whole text must be a number that fits T: "12x" leaves characters over, an empty text has no
// digits, and "70000" is out of range for 16 bits. All of them give nullopt.
template <class T>
std::optional<T> parse_number(std::string_view s) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Splits at the first '=', so the value may contain further ones: "a=b=c" maps "a" to "b=c". Both
// sides must be non-empty, and a repeated name replaces its earlier value.
bool split_pair(std::string_view s, std::map<std::string, std::string>& into) {
  const auto eq = s.find('=');
  if (eq == std::string_view::npos || eq == 0 || eq + 1 == s.size()) return false;
  into[std::string(s.substr(0, eq))] = std::string(s.substr(eq + 1));
  return true;
}

// Accepts three-digit numbers only and leaves the target untouched when it refuses.
bool parse_status(std::string_view v, std::optional<std::uint16_t>& into) {
  auto n = parse_number<std::uint16_t>(v);
  if (!n || *n < 100 || *n > 999) return false;
  into = *n;
  return true;
}

using Setter = std::function<bool(NodeConfig&, std::string_view)>;

// One command-line flag. The setter both parses and stores; it returns false to refuse the value.
// For a flag without a value it receives an empty view and ignores it.
struct Flag {
  std::string_view name;
  bool takes_value;
  Setter set;
};

// Built on the first call and kept until the program ends, so parse_args may hold pointers to its
// entries.
const std::vector<Flag>& flags() {
  static const std::vector<Flag> table = {
      {"--h3-listen", true,
       [](NodeConfig& c, std::string_view v) {
         auto ep = parse_endpoint(v);
         // Each use of the flag adds a listener instead of replacing the one before; --h2-listen
         // does the same.
         if (ep) c.h3_listen.push_back(*ep);
         return ep.has_value();
       }},
      {"--cert", true, [](NodeConfig& c, std::string_view v) { return !(c.cert = v).empty(); }},
      {"--key", true, [](NodeConfig& c, std::string_view v) { return !(c.key = v).empty(); }},
      {"--user", true, [](NodeConfig& c, std::string_view v) { return (c.user = std::string(v), true); }},
      {"--password", true, [](NodeConfig& c, std::string_view v) { return (c.password = v, true); }},
      {"--padding", true,
       [](NodeConfig& c, std::string_view v) {
         auto n = parse_number<std::size_t>(v);
         // Allows 0 or a length from 3 to 65537, so 1, 2 and 65538 are refused.
         if (!n || (*n != 0 && (*n < 3 || *n > 65537))) return false;
         c.padding = *n;
         return true;
       }},
      {"--map", true, [](NodeConfig& c, std::string_view v) { return split_pair(v, c.map); }},
      {"--h3-status", true,
       [](NodeConfig& c, std::string_view v) {
         auto n = parse_number<std::uint16_t>(v);
         if (!n || *n < 100 || *n > 999) return false;
         c.h3_status = *n;
         return true;
       }},
      {"--h3-blackhole", false, [](NodeConfig& c, std::string_view) { return c.h3_blackhole = true; }},
      {"--h3-no-datagrams", false, [](NodeConfig& c, std::string_view) { return c.h3_no_datagrams = true; }},
      {"--h3-max-streams", true,
       [](NodeConfig& c, std::string_view v) {
         auto n = parse_number<std::uint64_t>(v);
         // Zero parses as a number but is refused, as is a limit of zero for --h2-max-streams.
         if (!n || *n == 0) return false;
         c.h3_max_streams = *n;
         return true;
       }},
      {"--h2-max-streams", true,
       [](NodeConfig& c, std::string_view v) {
         auto n = parse_number<std::uint32_t>(v);
         if (!n || *n == 0) return false;
         c.h2_max_streams = *n;
         return true;
       }},
      {"--close-after", true,
       [](NodeConfig& c, std::string_view v) {
         auto s = parse_number<double>(v);
         if (!s || *s <= 0) return false;
         // Seconds, with fractions allowed, become whole milliseconds: 1.5 gives 1500, and the
         // cast drops what is left below a millisecond.
         c.close_after = std::chrono::milliseconds(static_cast<long>(*s * 1000));
         return true;
       }},
      {"--record", true, [](NodeConfig& c, std::string_view v) { return !(c.record = std::string(v))->empty(); }},
      {"--h3-fault", true, [](NodeConfig& c, std::string_view v) { return split_pair(v, c.h3_fault); }},
      {"--h2-listen", true,
       [](NodeConfig& c, std::string_view v) {
         auto a = core::parse_socket_addr(v);
         if (a) c.h2_listen.push_back(*a);
         return a.has_value();
       }},
      {"--h2-no-extended-connect", false,
       [](NodeConfig& c, std::string_view) { return c.h2_no_extended_connect = true; }},
      {"--h2-status", true, [](NodeConfig& c, std::string_view v) { return parse_status(v, c.h2_status); }},
      {"--udp-status", true, [](NodeConfig& c, std::string_view v) { return parse_status(v, c.udp_status); }},
      {"--h2-settings-log", true,
       [](NodeConfig& c, std::string_view v) { return !(c.h2_settings_log = std::string(v))->empty(); }},
      {"--h2-stall-reads", false, [](NodeConfig& c, std::string_view) { return c.h2_stall_reads = true; }},
  };
  return table;
}

}  // namespace

// HTTP/3 runs over UDP, so the address and port from the shared socket address parser are carried
// over into a UDP endpoint.
std::optional<asio::ip::udp::endpoint> parse_endpoint(std::string_view text) {
  auto a = core::parse_socket_addr(text);
  if (!a) return std::nullopt;
  return asio::ip::udp::endpoint(a->address(), a->port());
}

// Stops at the first problem: whenever nullopt is returned, error holds the message. On success
// error is left as it was.
std::optional<NodeConfig> parse_args(int argc, char** argv, std::string& error) {
  NodeConfig c;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Stays null when no table entry has exactly this name; forms such as "--cert=FILE" are
    // therefore unknown flags.
    const Flag* flag = nullptr;
    for (const auto& f : flags())
      if (f.name == arg) flag = &f;
    if (!flag) {
      error = fmt::format("unknown flag {}", arg);
      return std::nullopt;
    }
    // Views the argument without copying it, and stays empty for flags that take no value.
    std::string_view value;
    if (flag->takes_value) {
      if (i + 1 >= argc) {
        error = fmt::format("{} needs a value", arg);
        return std::nullopt;
      }
      // Moving i forward consumes the value, so it is not read as a flag on the next pass, even if
      // it begins with dashes.
      value = argv[++i];
    }
    if (!flag->set(c, value)) {
      error = fmt::format("invalid value for {}: {}", arg, value);
      return std::nullopt;
    }
  }
  // These checks wait until all arguments are read, because flags may come in any order. One
  // listener of either kind is enough.
  if (c.h3_listen.empty() && c.h2_listen.empty()) {
    error = "nothing to listen on (--h3-listen, --h2-listen)";
    return std::nullopt;
  }
  // Needed whichever listeners are set. An empty value was already refused by the flag's setter,
  // so this catches flags that were left out.
  if (c.cert.empty() || c.key.empty()) {
    error = "--cert and --key are required";
    return std::nullopt;
  }
  return c;
}

}  // namespace masque::node
