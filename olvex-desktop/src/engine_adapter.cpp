// The program's engine: the desktop's fixed engine settings and the engine library's operations.
#include <utility>

#include "engine_port.hpp"
#include "masque/engine/device.hpp"
#include "masque/engine/engine.hpp"
#include "masque/engine/probe.hpp"
#include "masque/engine/proxy.hpp"

namespace olvex {

namespace {

namespace me = masque::engine;

// Forwards each operation to the matching free function of the engine library, passing the shared
// engine along. Only update_notice works on the plain object and answers at once, without a
// coroutine.
class RealEngine final : public DesktopEngine {
 public:
  explicit RealEngine(std::shared_ptr<me::Engine> engine) : engine_(std::move(engine)) {}

  asio::awaitable<void> serve(asio::ip::tcp::acceptor listener) override {
    co_await me::serve_socks(std::move(listener), engine_);
  }
  asio::awaitable<Expected<void>> refresh_bootstrap() override { co_return co_await me::refresh_bootstrap(engine_); }
  // The reason is taken by value, so it lives in the coroutine frame until it is moved into the
  // library call, however late the task runs.
  asio::awaitable<void> drop_session(std::string reason) override {
    co_await me::drop_session(engine_, std::move(reason));
  }
  asio::awaitable<Expected<void>> health_probe() override { co_return co_await me::health_probe(engine_); }
  asio::awaitable<std::string> status_line() override { co_return co_await me::status_line(engine_); }
  std::optional<std::string> update_notice() override { return me::update_notice(*engine_); }

 private:
  std::shared_ptr<me::Engine> engine_;
};

class RealEngines final : public EngineFactory {
 public:
  Expected<std::string> load_device_id(const std::filesystem::path& file) override { return me::load_device_id(file); }

  // An Asio awaitable runs its body only once awaited, so the object behind `start` must live
  // until then. Its fields are copied into the config before the first suspension; after that it
  // is no longer read.
  asio::awaitable<Expected<std::shared_ptr<DesktopEngine>>> create_engine(const EngineStart& start) override {
    // Every other field keeps the desktop's value (the EngineConfig defaults).
    me::EngineConfig config;
    config.bootstrap = me::BootstrapSettings{start.bootstrap.urls, start.bootstrap.token};
    config.client_id = start.client_id;
    auto engine = co_await me::create_engine(std::move(config));
    if (!engine) co_return std::unexpected(std::move(engine.error()));
    co_return std::make_shared<RealEngine>(std::move(*engine));
  }
};

}  // namespace

std::unique_ptr<EngineFactory> make_engine_factory() { return std::make_unique<RealEngines>(); }

}  // namespace olvex
