// masque-node: a tunnel node for tests, benchmarks and self-hosters. CONNECT over HTTP/3 and
// HTTP/2 (plus connect-udp on both) with Basic authorization, padding, target mapping and
// fault switches.
#include <cstdio>
#include <iostream>

#include "common.hpp"
#include "masque/core/heap.hpp"
#include "masque/core/process_limits.hpp"
#include "masque/core/io_backend.hpp"
#include "masque/core/workers.hpp"
#include "config.hpp"
#include "h2_server.hpp"
#include "h3_server.hpp"
#include "tls_server.hpp"

namespace {

int run_node(int argc, char** argv) {
  using namespace masque::node;
  masque::core::tune_heap();
  masque::core::raise_descriptor_limit();
  std::string error;
  auto config = parse_args(argc, argv, error);
  if (!config) {
    std::fprintf(stderr, "masque-node: %s\n", error.c_str());
    return 2;
  }
  if (auto problem = masque::core::io_backend_problem()) {
    std::fprintf(stderr, "masque-node: %s\n", problem->c_str());
    return 1;
  }
  asio::io_context io(1);
  // This thread alone runs it: connections need no strands of their own.
  masque::core::mark_single_runner(io);
  NodeCommon common(std::move(*config));
  auto tls = TlsServer::load(common.config().cert, common.config().key, &common.recorder());
  if (!tls) {
    std::fprintf(stderr, "masque-node: %s\n", tls.error().c_str());
    return 1;
  }
  std::vector<std::shared_ptr<H3Listener>> listeners;
  std::vector<std::shared_ptr<H2Server>> h2_servers;
  auto announce = [](const char* what, const asio::ip::address& ip, std::uint16_t port) {
    std::printf("listening %s %s\n", what, masque::core::to_string({ip, port}).c_str());
    std::fflush(stdout);
  };
  auto h2_addrs = common.config().h2_listen;
  for (const auto& addr : common.config().h3_listen) {
    // A fleet node has one address: an --h2-listen of the same address with port 0 takes the
    // port the HTTP/3 listener gets. Bind TCP first, then UDP on its port; retry on a clash.
    auto pair = std::find_if(h2_addrs.begin(), h2_addrs.end(), [&](const auto& a) {
      return addr.port() == 0 && a.port() == 0 && a.address() == addr.address();
    });
    const bool paired = pair != h2_addrs.end();
    if (paired) h2_addrs.erase(pair);
    std::expected<std::shared_ptr<H3Listener>, std::string> l = std::unexpected("not bound");
    std::shared_ptr<H2Server> h2;
    for (int attempt = 0; attempt < (paired ? 20 : 1); ++attempt) {
      auto udp_addr = addr;
      if (paired) {
        auto s = H2Server::start(io, {addr.address(), 0}, common);
        if (!s) {
          std::fprintf(stderr, "masque-node: %s\n", s.error().c_str());
          return 1;
        }
        h2 = *s;
        udp_addr.port(h2->local().port());
      }
      l = H3Listener::bind(io, udp_addr, common, *tls);
      if (l) break;
    }
    if (!l) {
      std::fprintf(stderr, "masque-node: %s\n", l.error().c_str());
      return 1;
    }
    (*l)->start();
    const auto local = (*l)->local();
    announce("h3", local.address(), local.port());
    listeners.push_back(*l);
    if (h2) {
      announce("h2", h2->local().address(), h2->local().port());
      h2_servers.push_back(h2);
    }
  }
  for (const auto& addr : h2_addrs) {
    auto s = H2Server::start(io, addr, common);
    if (!s) {
      std::fprintf(stderr, "masque-node: %s\n", s.error().c_str());
      return 1;
    }
    announce("h2", (*s)->local().address(), (*s)->local().port());
    h2_servers.push_back(*s);
  }
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const masque::core::SystemError&, int) {
    for (auto& l : listeners) l->stop();
    h2_servers.clear();
    io.stop();
  });
  io.run();
  std::fprintf(stderr, "masque-node: %s\n", common.stats().summary().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run_node(argc, argv);
  } catch (const boost::system::system_error& e) {
    // The event backend could not be set up (io_uring refuses a ring when the kernel has no
    // memory for it); say so instead of ending in std::terminate.
    std::fprintf(stderr, "masque-node: %s\n", e.what());
    return 1;
  }
}
