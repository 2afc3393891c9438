// Placeholder until the data path lands: requests are answered and closed.
#include "masque/engine/engine.hpp"
#include "masque/engine/probe.hpp"
#include "masque/engine/proxy.hpp"

namespace masque::engine {

// The engine argument is dropped, so the handler is the same whatever fleet or routes the engine
// holds.
std::shared_ptr<SocksHandler> make_engine_handler(std::shared_ptr<Engine>) {
  return std::make_shared<CloseAfterRequest>();
}

asio::awaitable<void> serve_socks(asio::ip::tcp::acceptor listener, std::shared_ptr<Engine> engine) {
  co_await serve_socks(std::move(listener), make_engine_handler(std::move(engine)));
}

// Ends in an error on every call, after drop_session has emptied the session slot and advanced the
// UDP flow generation.
asio::awaitable<Expected<void>> health_probe(std::shared_ptr<Engine> engine) {
  co_await drop_session(engine, "health probe failed");
  co_return fail(Error("the data path is not part of this build"));
}

}  // namespace masque::engine
