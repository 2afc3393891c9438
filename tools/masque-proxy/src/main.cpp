// masque-proxy: runs the engine and the local proxy from the command line. Creates the engine
// (bootstrap or static node), prints "listening socks5 ADDR:PORT" once the port is bound, logs
// to stderr, and stops on SIGINT or SIGTERM.

#include <atomic>
#include <csignal>
#include <cstdio>
#include <future>
#include <set>

#include "masque/core/async.hpp"
#include "masque/core/heap.hpp"
#include "masque/core/process_limits.hpp"
#include "masque/core/io_backend.hpp"
#include "masque/core/log.hpp"
#include "masque/core/workers.hpp"
#include "masque/engine/engine.hpp"
#include "masque/engine/proxy.hpp"

#include "options.hpp"

namespace {

using namespace masque;

// Fetches the bootstrap document again every `period`; a failure keeps what the engine has.
asio::awaitable<void> refresh_loop(std::shared_ptr<engine::Engine> eng, std::chrono::seconds period) {
  for (;;) {
    co_await core::sleep_for(period);
    auto refreshed = co_await engine::refresh_bootstrap(eng);
    if (!refreshed) core::log::get("masque_engine").warn("bootstrap refresh failed: {}", refreshed.error());
  }
}

// Set once the proxy is to stop; the main thread waits for it.
class StopLatch {
 public:
  void operator()() {
    if (!set_.exchange(true)) done_.set_value();
  }
  void wait() { done_.get_future().wait(); }

 private:
  std::atomic<bool> set_{false};
  std::promise<void> done_;
};

// Creates the engine, binds the listener and serves until aborted. Sets `exit_code` when it
// has to give up.
asio::awaitable<void> run_proxy(proxy::ProxyOptions opts, engine::EngineConfig config, std::atomic<int>& exit_code,
                                StopLatch& stop) {
  auto& log = core::log::get("masque_engine");
  auto eng = co_await engine::create_engine(std::move(config));
  if (!eng) {
    log.error("engine start failed: {}", eng.error());
    exit_code = 1;
    stop();
    co_return;
  }
  asio::ip::tcp::acceptor listener(co_await asio::this_coro::executor);
  core::SystemError ec;
  listener.open(opts.listen.protocol(), ec);
  if (!ec) listener.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) listener.bind(opts.listen, ec);
  if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::fprintf(stderr, "masque-proxy: cannot listen on %s: %s\n", core::to_string(opts.listen).c_str(),
                 ec.message().c_str());
    exit_code = 1;
    stop();
    co_return;
  }
  std::printf("listening socks5 %s\n", core::to_string(listener.local_endpoint()).c_str());
  std::fflush(stdout);
  core::Task refresher;
  if (opts.refresh_every > 0 && opts.bootstrap_url) {
    refresher = core::Task::spawn(co_await asio::this_coro::executor,
                                  refresh_loop(*eng, std::chrono::seconds(opts.refresh_every)));
  }
  try {
    co_await engine::serve_socks(std::move(listener), std::move(*eng));
  } catch (const std::exception& e) {
    log.error("the SOCKS5 listener failed: {}", e.what());
  }
  refresher.abort();
  // The accept loop ends only when stopped; on its own it would leave a process that serves
  // nobody, so end it and let whoever started it see the failure.
  if ((co_await asio::this_coro::cancellation_state).cancelled() == asio::cancellation_type::none) {
    log.error("the SOCKS5 listener stopped accepting connections");
    exit_code = 1;
    stop();
  }
}

int run(const proxy::ProxyOptions& opts, engine::EngineConfig config) {
  // The event backend and the signal pipe need descriptors and kernel memory; without them the
  // proxy says why it cannot start instead of ending in std::terminate.
  std::optional<core::Workers> started;
  std::optional<asio::signal_set> signals;
  try {
    started.emplace(core::Workers::logical_processors());
    signals.emplace(started->executor(0), SIGINT, SIGTERM);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "masque-proxy: cannot start: %s\n", e.what());
    return 1;
  }
  auto& workers = *started;
  std::atomic<int> exit_code = 0;
  StopLatch stop;
  const auto ex = workers.executor(0);
  auto serve = core::Task::spawn(ex, run_proxy(opts, std::move(config), exit_code, stop));
  signals->async_wait([&](const core::SystemError& ec, int) {
    // Only a delivered signal stops the proxy.
    if (ec) {
      core::log::get("masque_engine").error("waiting for signals failed: {}", ec.message());
      return;
    }
    serve.abort();
    stop();
  });
  stop.wait();
  workers.stop();
  return exit_code;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  core::tune_heap();
  core::raise_descriptor_limit();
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
  if (auto problem = core::io_backend_problem()) {
    std::fprintf(stderr, "masque-proxy: %s\n", problem->c_str());
    return 1;
  }
  auto config = proxy::engine_config(*opts);
  if (!config) {
    std::fprintf(stderr, "masque-proxy: %s\n%s", config.error().c_str(), proxy::usage().c_str());
    return 2;
  }
  if (opts->log_level) core::log::set_filter(*opts->log_level);
  std::set<std::string> warned;
  for (const auto& w : opts->warnings) {
    if (warned.insert(w).second) core::log::get("masque_engine").warn("{}", w);
  }
  return run(*opts, std::move(*config));
}
