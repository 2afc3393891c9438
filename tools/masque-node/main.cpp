// masque-node: the test tunnel node.
#include <csignal>
#include <cstdio>
#include <iostream>
#include <thread>

#include "h2_server.hpp"

namespace {

using masque::core::HostPort;

// Never returns, so callers go on without a check of their own: after a failed test the value in
// question is known to be good.
[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr, "masque-node: %s\n", why.c_str());
  std::exit(2);
}

// Splits at the last colon and strips brackets, so [::1]:8443 gives host ::1 and port 8443. Port 0
// is accepted. stoul throws when there is no number to read, and the catch turns that into
// nullopt.
std::optional<HostPort> parse_host_port(std::string_view s) {
  const auto colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto host = std::string(s.substr(0, colon));
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  try {
    const auto port = std::stoul(std::string(s.substr(colon + 1)));
    if (port > 65535) return std::nullopt;
    return HostPort{host, static_cast<std::uint16_t>(port)};
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

int main(int argc, char** argv) {
  masque::node::H2ServerOptions h2;
  std::optional<HostPort> h2_listen;
  std::vector<std::pair<HostPort, HostPort>> maps;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Advances i past the value it returns, so the loop does not take that value for a flag. Call
    // it once per flag.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage("missing value for " + a);
      return argv[++i];
    };
    if (a == "--h2-listen") {
      h2_listen = parse_host_port(value());
      if (!h2_listen) usage("bad --h2-listen");
    } else if (a == "--cert") {
      h2.cert_file = value();
    } else if (a == "--key") {
      h2.key_file = value();
    } else if (a == "--auth") {
      const auto v = value();
      // The first colon ends the user name, so a password may contain colons: u:p:q gives user u
      // and password p:q.
      const auto colon = v.find(':');
      if (colon == std::string::npos) usage("--auth takes USER:PASSWORD");
      h2.credential = masque::core::ProxyCredential{v.substr(0, colon), v.substr(colon + 1)};
    } else if (a == "--padding") {
      h2.padding = std::stoul(value());
    } else if (a == "--map") {
      const auto v = value();
      const auto eq = v.find('=');
      auto from = parse_host_port(v.substr(0, eq));
      // Without this test a missing '=' would go unnoticed: npos + 1 wraps to 0, and the whole
      // text would be parsed again as the second half.
      auto to = eq == std::string::npos ? std::nullopt : parse_host_port(v.substr(eq + 1));
      if (!from || !to) usage("--map takes HOST:PORT=HOST:PORT");
      maps.emplace_back(*from, *to);
    } else if (a == "--h2-no-extended-connect") {
      h2.extended_connect = false;
    } else if (a == "--h2-status") {
      h2.connect_status = std::stoi(value());
    } else if (a == "--udp-status") {
      h2.udp_status = std::stoi(value());
    } else if (a == "--h2-settings-log") {
      h2.settings_log = value();
    } else if (a == "--h2-stall-reads") {
      h2.stall_reads = true;
    } else {
      usage("unknown flag " + a);
    }
  }
  if (!h2_listen) usage("nothing to listen on");
  // Holds its own copy of the pairs, since the options are moved into the server. The first
  // matching pair wins, and the result is not looked up again.
  h2.map = [maps](HostPort hp) {
    for (const auto& [from, to] : maps)
      if (from == hp) return to;
    return hp;
  };
  // Writing to a connection the peer has closed would otherwise end the process; now the write
  // returns an error.
  std::signal(SIGPIPE, SIG_IGN);
  asio::io_context io;
  boost::system::error_code ec;
  // make_address takes numeric addresses only, so a host name ends in the usage error below.
  h2.listen = {asio::ip::make_address(h2_listen->host, ec), h2_listen->port};
  if (ec) usage("bad --h2-listen address");
  auto server = masque::node::H2Server::start(io.get_executor(), std::move(h2));
  if (!server) usage(server.error().display());
  std::cout << "listening h2 " << masque::core::to_string((*server)->local_endpoint()) << std::endl;
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](auto, int) { io.stop(); });
  // Two threads run the same io_context, so handlers may run in parallel. io.stop() ends both
  // runs, and the join must come before second is destroyed, or the program would terminate.
  std::thread second([&] { io.run(); });
  io.run();
  second.join();
  return 0;
}
