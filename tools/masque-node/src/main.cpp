// masque-node: a tunnel node for tests, benchmarks and self-hosters. CONNECT over HTTP/3
// with Basic authorization, padding, target mapping and fault switches.
#include <cstdio>
#include <iostream>

#include "common.hpp"
#include "config.hpp"
#include "h3_server.hpp"
#include "tls_server.hpp"

int main(int argc, char** argv) {
  using namespace masque::node;
  std::string error;
  auto config = parse_args(argc, argv, error);
  if (!config) {
    std::fprintf(stderr, "masque-node: %s\n", error.c_str());
    return 2;
  }
  asio::io_context io(1);
  NodeCommon common(std::move(*config));
  auto tls = TlsServer::load(common.config().cert, common.config().key, &common.recorder());
  if (!tls) {
    std::fprintf(stderr, "masque-node: %s\n", tls.error().c_str());
    return 1;
  }
  std::vector<std::shared_ptr<H3Listener>> listeners;
  for (const auto& addr : common.config().h3_listen) {
    auto l = H3Listener::bind(io, addr, common, *tls);
    if (!l) {
      std::fprintf(stderr, "masque-node: %s\n", l.error().c_str());
      return 1;
    }
    (*l)->start();
    const auto local = (*l)->local();
    std::printf("listening h3 %s\n",
                masque::core::to_string({local.address(), local.port()}).c_str());
    std::fflush(stdout);
    listeners.push_back(*l);
  }
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const masque::core::SystemError&, int) {
    for (auto& l : listeners) l->stop();
    io.stop();
  });
  io.run();
  std::fprintf(stderr, "masque-node: %s\n", common.stats().summary().c_str());
  return 0;
}
