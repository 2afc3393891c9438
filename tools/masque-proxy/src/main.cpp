// masque-proxy: runs the local proxy from the command line. Prints "listening socks5 ADDR:PORT"
// once the port is bound, logs to stderr, and stops on SIGINT or SIGTERM.

#include <csignal>
#include <cstdio>
#include <thread>

#include "masque/core/async.hpp"
#include "masque/core/log.hpp"
#include "masque/engine/proxy.hpp"
#include "options.hpp"

namespace {

using namespace masque;

int run(const proxy::ProxyOptions& opts) {
  asio::io_context ctx;
  asio::ip::tcp::acceptor listener(ctx);
  core::SystemError ec;
  listener.open(opts.listen.protocol(), ec);
  if (!ec) listener.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) listener.bind(opts.listen, ec);
  if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::fprintf(stderr, "masque-proxy: cannot listen on %s: %s\n", core::to_string(opts.listen).c_str(),
                 ec.message().c_str());
    return 1;
  }
  const auto bound = listener.local_endpoint();
  std::printf("listening socks5 %s\n", core::to_string(bound).c_str());
  std::fflush(stdout);

  auto serve = core::Task::spawn(ctx.get_executor(),
                                 engine::serve_socks(std::move(listener), std::make_shared<engine::CloseAfterRequest>()));
  asio::signal_set signals(ctx, SIGINT, SIGTERM);
  signals.async_wait([&](const core::SystemError&, int) {
    serve.abort();
    ctx.stop();
  });

  std::vector<std::thread> workers;
  const unsigned n = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 1; i < n; ++i) workers.emplace_back([&] { ctx.run(); });
  ctx.run();
  for (auto& t : workers) t.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  core::log::set_sinks({core::log::make_fd_sink(2)});
  core::log::set_filter_from_env();
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  auto opts = proxy::parse_options(args);
  if (!opts) {
    std::fprintf(stderr, "masque-proxy: %s\n%s", opts.error().c_str(), proxy::usage().c_str());
    return 2;
  }
  if (opts->help) {
    std::fputs(proxy::usage().c_str(), stdout);
    return 0;
  }
  return run(*opts);
}
