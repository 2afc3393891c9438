// health_probe: one tunnelled stream to PROBE_TARGET within PROBE_LIMIT, closed at once; a failure
// or time-out drops the session.
#include "masque/engine/probe.hpp"

#include "masque/core/async.hpp"
#include "masque/engine/engine.hpp"
#include "masque/engine/proxy.hpp"

namespace masque::engine {

asio::awaitable<Expected<void>> health_probe(std::shared_ptr<Engine> engine) {
  const auto target = core::parse_socket_addr(PROBE_TARGET);
  if (!target) core::fatal_bug("PROBE_TARGET is a valid socket addr");
  auto opened = co_await core::with_timeout(PROBE_LIMIT, open_tunnel_stream(engine, *target));
  if (opened && *opened) {
    // Closed at once: the open alone proves the tunnel carries traffic.
    co_return Expected<void>{};
  }
  // An empty opened means the time limit passed; otherwise it holds the error of the open itself,
  // which is passed on.
  Error err =
      opened ? std::move(opened->error()) : Error(fmt::format("health probe timed out after {}s", PROBE_LIMIT.count()));
  co_await drop_session(engine, "health probe failed");
  co_return fail(std::move(err));
}

}  // namespace masque::engine
