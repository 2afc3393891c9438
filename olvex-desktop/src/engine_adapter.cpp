// The program's engine. Until the engine library offers its desktop operations, every start
// fails with the text below and the supervisor keeps retrying.
#include "engine_port.hpp"

namespace olvex {

namespace {

class UnavailableEngines final : public EngineFactory {
 public:
  Expected<std::string> load_device_id(const std::filesystem::path&) override {
    return std::string();
  }
  asio::awaitable<Expected<std::shared_ptr<DesktopEngine>>> create_engine(
      const EngineStart&) override {
    co_return masque::engine::fail("the engine is not part of this build");
  }
};

}  // namespace

std::unique_ptr<EngineFactory> make_engine_factory() {
  return std::make_unique<UnavailableEngines>();
}

}  // namespace olvex
