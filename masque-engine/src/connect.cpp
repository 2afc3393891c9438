// CONNECT handling: routing, tunnel stream opening, direct dialling and the retry through the
// tunnel.
#include <array>

#include "masque/core/async.hpp"
#include "masque/core/log.hpp"
#include "masque/core/socket_move.hpp"
#include "masque/core/workers.hpp"
#include "masque/engine/engine.hpp"
#include "masque/engine/node_connect.hpp"
#include "masque/engine/proxy.hpp"
#include "masque/engine/relay.hpp"
#include "masque/engine/sni.hpp"
#include "masque/engine/telemetry.hpp"
#include "masque/engine/udp_relay.hpp"

namespace masque::engine {

namespace {

using asio::ip::tcp;

spdlog::logger& logger() { return core::log::get("masque_engine"); }

// Reads from the client until its first TLS record is complete (or it is not TLS), appending
// everything read to `prefetch`. The end of the stream or a read error ends it without a name.
asio::awaitable<std::optional<std::string>> peek_sni(tcp::socket& client, const core::TargetAddr& target,
                                                     std::vector<std::uint8_t>& prefetch) {
  std::array<std::uint8_t, SNI_PEEK_READ> chunk;
  for (;;) {
    // Looks before it reads, so bytes already buffered are judged without waiting for the client.
    auto state = examine_sni_prefix(prefetch);
    if (state.done) co_return std::move(state.name);
    if (!prefetch.empty()) logger().debug("{}: sni peek has {}B, waiting for the rest", target, prefetch.size());
    auto [ec, n] = co_await client.async_read_some(asio::buffer(chunk), core::use_nothrow);
    if (ec || n == 0) co_return std::nullopt;
    // The bytes go into the caller's vector before the next wait, so a peek cut short by its time
    // limit keeps what it had gathered and the relay can still send it on.
    prefetch.insert(prefetch.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
  }
}

// The home of the session that tunnelled connections use; empty before the first stream.
asio::any_io_executor current_home(Engine& engine) {
  return engine.tunnel_home().read([](const asio::any_io_executor& h) { return h; });
}

class EngineHandler final : public SocksHandler {
 public:
  explicit EngineHandler(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {}
  asio::awaitable<void> on_connect(tcp::socket client, core::SocketAddr peer, core::TargetAddr target) override {
    return handle_connect(engine_, std::move(client), peer, std::move(target));
  }
  asio::awaitable<void> on_udp_associate(tcp::socket client, core::SocketAddr peer) override {
    return udp_associate(engine_, std::move(client), peer);
  }
  asio::any_io_executor acceptor() override {
    // Tunnelled connections move to the session's home: accepted there, they need no hand-off
    // (and where a socket cannot move, this is what puts them there). Direct ones go on to other
    // workers once routed (handle_connect).
    return current_home(*engine_);
  }

 private:
  std::shared_ptr<Engine> engine_;
};

// Asks the route table about the target alone, without a server name. route_connect uses it to see
// whether a peek could still change the outcome.
bool ip_rules_say_direct(const Engine& engine, const core::TargetAddr& target) {
  return engine.route_list().read(
      [&](const core::RouteTable& routes) { return routes.decide(target) == core::RouteDecision::Direct; });
}

// Whether a tunnel road is a CONNECT routed there, or a direct one retried there.
enum class Road { Tunnel, Retry };

// The tunnel road to its end, with the lines that close it: open the stream, relay, and say how
// the connection ended.
asio::awaitable<void> tunnel_road(std::shared_ptr<Engine> engine, tcp::socket client, core::SocketAddr peer,
                                  core::TargetAddr target, std::vector<std::uint8_t> prefetch, Road road) {
  auto stream = co_await open_tunnel_stream(engine, target);
  if (!stream) {
    if (road == Road::Tunnel) {
      logger().warn("tunnel to {} failed: {}", target, stream.error());
    } else {
      logger().warn("tunnel retry to {} failed too: {}", target, stream.error());
    }
  } else {
    co_await relay_tunnel(std::move(client), std::move(*stream), std::move(prefetch), engine->padding_frame_len());
    if (road == Road::Tunnel) logger().debug("{} -> {} closed", peer, target);
  }
  if (road == Road::Retry) logger().debug("{} -> {} (direct) closed", peer, target);
}

// The tunnel road, shared by tunnelled CONNECTs and direct ones retried through the tunnel. The
// connection goes to the worker of the session it will most likely use, opens its stream there
// and ends there: this worker does not wait for it, so its end is not handed back across threads.
asio::awaitable<void> relay_through_tunnel(const std::shared_ptr<Engine>& engine, tcp::socket client,
                                           core::SocketAddr peer, const core::TargetAddr& target,
                                           std::vector<std::uint8_t> prefetch, Road road) {
  const auto home = current_home(*engine);
  if (!core::away_from(home)) {
    co_await tunnel_road(engine, std::move(client), peer, target, std::move(prefetch), road);
    co_return;
  }
  core::Task::spawn(
      home, tunnel_road(engine, core::move_socket(std::move(client), home), peer, target, std::move(prefetch), road));
}

}  // namespace

std::shared_ptr<SocksHandler> make_engine_handler(std::shared_ptr<Engine> engine) {
  return std::make_shared<EngineHandler>(std::move(engine));
}

asio::awaitable<void> serve_socks(tcp::acceptor listener, std::shared_ptr<Engine> engine) {
  co_await serve_socks(std::move(listener), make_engine_handler(std::move(engine)));
}

asio::awaitable<Expected<core::TunnelStream>> open_tunnel_stream(std::shared_ptr<Engine> engine,
                                                                 core::TargetAddr target) {
  for (int attempt = 1; attempt <= OPEN_ATTEMPTS; ++attempt) {
    // The slot is held to find or make the session only. The node answers an open once it has
    // reached the target, which takes as long as that target makes it: held across the wait,
    // one unreachable target would hold up every other connection's open.
    std::shared_ptr<core::TunnelSession> session;
    {
      auto slot = co_await engine->session().lock();
      if (!*slot) {
        auto made = co_await ensure_session(engine);
        if (!made) co_return fail(std::move(made.error()));
        *slot = std::move(*made);
      }
      session = *slot;
    }
    const auto open = session->streams_open();
    const auto heard = session->heard();
    auto opened = co_await core::with_timeout(OPEN_TIMEOUT, session->open_stream(target));
    if (opened && *opened) {
      engine->tunnel_home().with([&](asio::any_io_executor& home) { home = (*opened)->home(); });
      co_return std::move(**opened);
    }
    if (!opened && session->awaiting_stream_credit() && open > 0) {
      // Alive and full: every stream the node allows is in use, and its credit comes back as
      // they close. Dropping the session would end them all for this one.
      logger().warn(
          "tunnel open failed (attempt {}): no answer within {}s — the node allows no more streams ({} open); "
          "session kept",
          attempt, OPEN_TIMEOUT.count(), open);
      co_return fail("the node allows no more streams on the session");
    }
    if (!opened && session->heard() != heard && !session->ended()) {
      // The node kept talking while this open waited: its target is slow to reach, the
      // session is not stale, and another session would wait on the same target.
      logger().warn(
          "tunnel open failed (attempt {}): no answer within {}s — the node is still dialling {}; session kept",
          attempt, OPEN_TIMEOUT.count(), target);
      co_return fail(fmt::format("the node did not reach {} within {}s", target, OPEN_TIMEOUT.count()));
    }
    std::string why = opened ? opened->error().display()
                             : fmt::format("no answer within {}s — stale session dropped", OPEN_TIMEOUT.count());
    if (!opened && session->awaiting_stream_credit()) why += " (waited for stream credit from the node)";
    {
      // Another open may have replaced it already.
      auto slot = co_await engine->session().lock();
      if (*slot == session) slot->reset();
    }
    session.reset();
    logger().warn("tunnel open failed (attempt {}): {}", attempt, why);
  }
  co_return fail("could not open tunnel after reconnect");
}

// Decides the road, reading from the client only when a server name could matter. Bytes read that
// way are left in `prefetch`, and the caller must send them ahead of everything else.
asio::awaitable<ConnectRoute> route_connect(const std::shared_ptr<Engine>& engine, tcp::socket& client,
                                            const core::TargetAddr& target, std::vector<std::uint8_t>& prefetch) {
  ConnectRoute route;
  // A host-name target already carries its name, and an address the rules send to the tunnel needs
  // none, so neither pays for the peek.
  if (target.is_socket_addr() && ip_rules_say_direct(*engine, target)) {
    // Where the server speaks first, the client sends nothing and the peek costs its full 1500 ms
    // before the IP rules decide.
    auto peeked = co_await core::with_timeout(SNI_PEEK_TIMEOUT, peek_sni(client, target, prefetch));
    if (peeked) {
      route.server_name = std::move(*peeked);
    } else {
      logger().debug("{}: sni peek timed out ({}B buffered); IP rules decide", target, prefetch.size());
    }
  }
  route.tunnel = should_tunnel(*engine, target, route.server_name);
  // A server name is present only if the IP rules had said direct, so here it was the name that
  // turned the decision to the tunnel. That is what gets reported, with direct_fail false.
  if (route.tunnel && route.server_name) {
    logger().info("{}: sni {} -> tunnel", target, *route.server_name);
    report(engine, target, route.server_name, false);
  }
  co_return route;
}

// Tries the addresses one after another in resolver order and returns the first that connects. If
// all fail, the error is that of the last one tried.
asio::awaitable<Expected<tcp::socket>> dial_direct(const core::TargetAddr& target) {
  const auto ex = co_await asio::this_coro::executor;
  std::vector<tcp::endpoint> addrs;
  if (const auto* addr = target.socket_addr()) {
    addrs.push_back(*addr);
  } else {
    const auto* hp = target.host_port();
    tcp::resolver resolver(ex);
    auto [ec, results] = co_await resolver.async_resolve(hp->host, std::to_string(hp->port), core::use_nothrow);
    // A name the resolver cannot answer yields no address at all.
    if (!ec)
      for (const auto& entry : results) addrs.push_back(entry.endpoint());
  }
  if (addrs.empty()) co_return fail("could not resolve to any address");
  core::SystemError last;
  for (const auto& addr : addrs) {
    // Each address gets a new socket; one whose connect failed is closed at the end of its pass.
    tcp::socket sock(ex);
    auto [ec] = co_await sock.async_connect(addr, core::use_nothrow);
    if (!ec) co_return std::move(sock);
    last = ec;
  }
  co_return fail(Error::os(last));
}

namespace {

// The direct road from the dial to its end, the retry through the tunnel included.
asio::awaitable<void> direct_road(std::shared_ptr<Engine> engine, tcp::socket client, core::SocketAddr peer,
                                  core::TargetAddr target, std::vector<std::uint8_t> prefetch,
                                  std::optional<std::string> server_name) {
  auto& log = logger();
  log.info("{}: direct (outside tunnel rules)", target);
  auto outgoing = co_await dial_direct(target);
  if (!outgoing) {
    log.warn("direct dial to {} failed ({}); retrying via tunnel", target, outgoing.error());
    report(engine, target, server_name, true);
    // The road logs how the connection ended.
    co_await relay_through_tunnel(engine, std::move(client), peer, target, std::move(prefetch), Road::Retry);
    co_return;
  }
  if (!prefetch.empty()) {
    auto [ec, n] = co_await asio::async_write(*outgoing, asio::buffer(prefetch), core::use_nothrow);
    if (ec) {
      log.debug("{} -> {} direct died on prefetch", peer, target);
      co_return;
    }
  }
  co_await relay_direct(std::move(client), std::move(*outgoing));
  log.debug("{} -> {} (direct) closed", peer, target);
}

}  // namespace

asio::awaitable<void> handle_connect(std::shared_ptr<Engine> engine, tcp::socket client, core::SocketAddr peer,
                                     core::TargetAddr target) {
  logger().info("{} -> CONNECT {}", peer, target);
  std::vector<std::uint8_t> prefetch;
  prefetch.reserve(1024);
  auto route = co_await route_connect(engine, client, target, prefetch);

  if (route.tunnel) {
    co_await relay_through_tunnel(engine, std::move(client), peer, target, std::move(prefetch), Road::Tunnel);
    co_return;
  }
  // While a session has a home, new connections are accepted there (see acceptor()). A direct
  // one needs no session: it goes on to the workers in turn, off the session's worker.
  const auto home = current_home(*engine);
  if (home && core::running_on(core::single_runner_context(home))) {
    const auto there = core::spread(home);
    if (core::away_from(there)) {
      core::Task::spawn(there, direct_road(engine, core::move_socket(std::move(client), there), peer, std::move(target),
                                           std::move(prefetch), std::move(route.server_name)));
      co_return;
    }
  }
  co_await direct_road(engine, std::move(client), peer, std::move(target), std::move(prefetch),
                       std::move(route.server_name));
}

}  // namespace masque::engine
