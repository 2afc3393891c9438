// h3-forward: listens on a local TCP port and carries each accepted connection through its own
// HTTP/3 CONNECT stream to --target via the node.
//
//   h3-forward --node 127.0.0.1:4433 --ca ca.pem [--server-name NAME] [--insecure]
//              [--user U --password P] [--padding N] [--alternate]
//              --listen 127.0.0.1:0 --target HOST:PORT
#include <charconv>
#include <cstdio>
#include <map>

#include "masque/core/async.hpp"
#include "masque/core/h3_client.hpp"
#include "masque/core/log.hpp"
#include "masque/core/padding.hpp"
#include "masque/core/tls.hpp"
#include "masque/peer/relay.hpp"

namespace {

using namespace masque;
using core::SystemError;

// Returns an empty string both for a file that cannot be opened and for an empty one, so a caller
// cannot tell them apart. A read error ends the loop like the end of the file, and what was read
// until then is returned.
std::string read_file(const std::string& path) {
  std::string out;
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
  }
  return out;
}

// A numeric address and port is tried first; anything else is split at its last colon as a host
// name, so "example.com:443" gives host "example.com" and port 443. The name is not resolved here.
std::optional<core::TargetAddr> parse_target(const std::string& text) {
  if (auto a = core::parse_socket_addr(text)) return core::TargetAddr(*a);
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  unsigned port = 0;
  const auto p = text.substr(colon + 1);
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
  // from_chars stops at the first character that is no digit, so comparing its end with the text's
  // end refuses "443x". Parsing into an unsigned rather than 16 bits lets 65536 reach the range
  // test instead of wrapping to 0 in the cast below.
  if (ec != std::errc() || end != p.data() + p.size() || port == 0 || port > 65535) return std::nullopt;
  return core::TargetAddr(text.substr(0, colon), static_cast<std::uint16_t>(port));
}

// Shared by every accepted connection. A null current means that the next open has to connect;
// open() reads and replaces it only while holding mu.
struct Session {
  std::shared_ptr<core::NodeClient> client;
  std::shared_ptr<core::TunnelSession> current;
  core::AsyncMutex mu;
};

// The session, connected anew when there is none or the last one failed an open.
asio::awaitable<core::Result<core::TunnelStream>> open(Session& s, const core::TargetAddr& target) {
  // The lock is held across the awaits below. Connections accepted together therefore wait in
  // line: the first one connects and the others find its session, instead of each starting one. It
  // also means that streams are opened one at a time.
  auto lock = co_await s.mu.lock();
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!s.current) {
      auto c = co_await s.client->connect();
      if (!c) co_return core::fail(c.error());
      s.current = *c;
    }
    auto stream = co_await s.current->open_stream(target);
    // Only an H3Stream error counts against the session. Any other error goes back to the caller
    // and the session stays for the next connection.
    if (stream || stream.error().kind() != core::TunnelErrorKind::H3Stream) co_return stream;
    // With current empty, the second pass connects anew. After a second failure it stays empty, so
    // the next caller begins with a fresh connection.
    s.current.reset();
  }
  // Reached only when both attempts ended in an H3Stream error; this text replaces theirs.
  co_return core::fail(core::TunnelError::h3_stream("no session"));
}

// The coroutine runs detached, so it owns its socket and its copy of the target; only the session
// is a reference, and must outlive it. When the open fails, returning destroys the socket, which
// closes the local client's connection.
asio::awaitable<void> serve_one(Session& s, asio::ip::tcp::socket tcp, core::TargetAddr target, std::size_t padding) {
  auto stream = co_await open(s, target);
  if (!stream) {
    std::fprintf(stderr, "h3-forward: %s\n", stream.error().display().c_str());
    co_return;
  }
  co_await peer::relay_tcp_stream(std::move(tcp), std::move(*stream), padding);
}

// An accept error ends the loop for good, without a message; connections already being served go
// on. The acceptor and the session are borrowed from main and must stay alive while the loop runs.
asio::awaitable<void> accept_loop(asio::ip::tcp::acceptor& acceptor, Session& s, core::TargetAddr target,
                                  std::size_t padding) {
  for (;;) {
    auto [ec, tcp] = co_await acceptor.async_accept(core::use_nothrow);
    if (ec) co_return;
    // Each connection gets its own coroutine, so a slow open or a long relay does not hold up the
    // next accept.
    asio::co_spawn(acceptor.get_executor(), serve_one(s, std::move(tcp), target, padding), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> opt;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--insecure" || a == "--alternate") {
      opt[a] = "1";
    } else if (i + 1 < argc) {
      // The next argument is the value whatever it looks like, and a repeated flag keeps its last
      // value.
      opt[a] = argv[++i];
    } else {
      std::fprintf(stderr, "h3-forward: %s needs a value\n", a.c_str());
      return 2;
    }
  }
  // Indexing the map adds an empty entry for an absent flag. Flags whose mere presence matters are
  // therefore tested with contains() and indexed only after that.
  auto node = core::parse_socket_addr(opt["--node"]);
  auto listen = core::parse_socket_addr(opt["--listen"].empty() ? "127.0.0.1:0" : opt["--listen"]);
  auto target = parse_target(opt["--target"]);
  if (!node || !listen || !target || (opt["--ca"].empty() && !opt.contains("--insecure"))) {
    std::fprintf(stderr,
                 "usage: h3-forward --node ADDR:PORT (--ca FILE | --insecure) --target HOST:PORT "
                 "[--listen ADDR:PORT] [--server-name NAME] [--user U --password P] "
                 "[--padding N] [--alternate]\n");
    return 2;
  }
  core::log::set_filter_from_env();
  core::log::set_sinks({core::log::make_fd_sink(2)});
  const bool alternate = opt.contains("--alternate");
  std::shared_ptr<core::QuicTlsConfig> tls;
  if (opt.contains("--insecure")) {
    tls = core::quic_client_tls_insecure(alternate);
  } else {
    auto t = core::quic_client_tls(read_file(opt["--ca"]), alternate);
    if (!t) {
      std::fprintf(stderr, "h3-forward: %s\n", t.error().display().c_str());
      return 1;
    }
    tls = *t;
  }
  std::optional<core::ProxyCredential> cred;
  if (opt.contains("--user")) cred = core::ProxyCredential{opt["--user"], opt["--password"]};
  std::size_t padding = 0;
  if (opt.contains("--padding")) padding = std::stoul(opt["--padding"]);
  if (padding != 0) core::check_padding_frame_len(padding);

  asio::io_context io(1);
  // Without --server-name the node's address, written as text and without its port, serves as the
  // name.
  const std::string server_name = opt["--server-name"].empty() ? node->address().to_string() : opt["--server-name"];
  auto client = core::make_h3_node_client(io.get_executor(), {asio::ip::address_v4::any(), 0}, *node, server_name, cred,
                                          tls, alternate);
  if (!client) {
    std::fprintf(stderr, "h3-forward: %s\n", client.error().display().c_str());
    return 1;
  }
  Session session{*client, nullptr, {}};
  asio::ip::tcp::acceptor acceptor(io, *listen);
  // The address is read back from the bound acceptor, because with port 0 the system picks the
  // port. The flush matters when stdout is a pipe: the line would otherwise sit in the buffer
  // while the program runs.
  std::printf("listening tcp %s\n", core::to_string(acceptor.local_endpoint()).c_str());
  std::fflush(stdout);
  asio::co_spawn(io, accept_loop(acceptor, session, *target, padding), asio::detached);
  asio::signal_set signals(io, SIGINT, SIGTERM);
  // Either signal stops the loop without waiting for relays under way, and main then returns 0.
  signals.async_wait([&](const SystemError&, int) { io.stop(); });
  io.run();
  return 0;
}
