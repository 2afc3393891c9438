#pragma once
// The engine as the supervisor sees it. The supervisor only calls these operations; the
// program plugs in the real engine, tests plug in a fake.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "masque/core/asio.hpp"
#include "masque/engine/error.hpp"

namespace olvex {

using masque::engine::Error;
using masque::engine::Expected;

// Control-plane base URLs (comma-separated, as given) and bearer token.
struct BootstrapSettings {
  std::string urls;
  std::string token;
};

// What the supervisor decides for each engine start; every other engine setting takes the
// desktop program's fixed value.
struct EngineStart {
  BootstrapSettings bootstrap;
  std::string client_id;  // the device identifier
};

// One started engine, shared by the supervisor, its serving task and the self-checks.
class DesktopEngine {
 public:
  virtual ~DesktopEngine() = default;
  // The SOCKS5 accept loop on a bound listener; runs until it ends or its task is aborted.
  virtual asio::awaitable<void> serve(asio::ip::tcp::acceptor listener) = 0;
  // Fetches the bootstrap document again and applies it.
  virtual asio::awaitable<Expected<void>> refresh_bootstrap() = 0;
  // Drops the tunnel session; the engine logs the reason.
  virtual asio::awaitable<void> drop_session(std::string reason) = 0;
  // Proves that traffic flows through the tunnel.
  virtual asio::awaitable<Expected<void>> health_probe() = 0;
  // "node NAME (ADDR) | fleet N | LABEL[ | NOTICE]".
  virtual asio::awaitable<std::string> status_line() = 0;
  // The update notice in force, if any.
  virtual std::optional<std::string> update_notice() = 0;
};

class EngineFactory {
 public:
  virtual ~EngineFactory() = default;
  // Reads the device identifier from `file`, creating it when needed.
  virtual Expected<std::string> load_device_id(const std::filesystem::path& file) = 0;
  // Creates an engine; this is where the bootstrap document is first fetched. An engine that
  // failed to start is not returned.
  virtual asio::awaitable<Expected<std::shared_ptr<DesktopEngine>>> create_engine(const EngineStart& start) = 0;
};

// The program's engine.
std::unique_ptr<EngineFactory> make_engine_factory();

}  // namespace olvex
