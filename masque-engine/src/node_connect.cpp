// ensure_session and its parts: node clients built for the current node, one attempt over HTTP/3
// with the fall back to HTTP/2, rotation past refusing nodes and a refetch of the fleet.
#include "masque/engine/node_connect.hpp"

#include "masque/core/h2_client.hpp"
#include "masque/core/h3_client.hpp"
#include "masque/core/log.hpp"
#include "masque/core/workers.hpp"
#include "masque/engine/side_road.hpp"

namespace masque::engine {

namespace {

using core::TunnelSession;
using SessionResult = Expected<std::shared_ptr<TunnelSession>>;

spdlog::logger& logger() { return core::log::get("masque_engine"); }

// The local side of every HTTP/3 client: any IPv4 address, any port.
constexpr std::string_view QUIC_BIND_ADDR = "0.0.0.0:0";

// The CA is compared by its text, not by pointer, so a node loaded again with equal contents keeps
// its clients. Both ca_pem pointers must be non-null.
bool same_node(const FleetNode& a, const FleetNode& b) {
  return a.name == b.name && a.server_name == b.server_name && a.addr == b.addr && *a.ca_pem == *b.ca_pem;
}

// One connection attempt with the node clients built for the current node. Holds the node
// clients lock throughout, so concurrent callers wait for this attempt.
asio::awaitable<SessionResult> connect_node(std::shared_ptr<Engine> engine, bool h2_directly) {
  auto clients = co_await engine->node_clients().lock();
  // Can happen even after prepare_node_clients: another caller whose attempt failed may have reset
  // the slot in between.
  if (!*clients) co_return fail("node clients not built");
  const std::string name = (*clients)->node.name;
  const bool h3_only = engine->transport_mode() == TransportMode::H3Only;

  if (!h2_directly) {
    // Two layers of result: an empty outer one means the time limit passed, an inner error means
    // that connect itself failed.
    auto h3 = co_await core::with_timeout(H3_CONNECT_LIMIT, (*clients)->h3->connect());
    if (h3 && *h3) {
      logger().info("node {}: transport h3 (QUIC)", name);
      // UDP needs a side connection when the node's HTTP/3 takes no datagrams; HTTP/3-only mode
      // makes none.
      co_return with_side_road(std::move(**h3), h3_only ? nullptr : (*clients)->h2, name);
    }
    if (h3) {
      if (h3_only) co_return fail(fmt::format("h3 connect failed: {}", h3->error()));
      logger().warn("h3 unavailable on {} ({}), falling back to h2", name, h3->error());
    } else {
      if (h3_only) co_return fail("h3 connect timed out");
      logger().warn("h3 connect timed out on {}, falling back to h2", name);
    }
    // Remembered so that later calls in Auto mode go straight to HTTP/2 instead of waiting up to
    // H3_CONNECT_LIMIT on this node again.
    auto flag = co_await engine->h2_fallback().lock();
    *flag = true;
  }

  logger().info("node {}: transport h2 (TCP)", name);
  auto h2 = co_await core::with_timeout(H2_CONNECT_LIMIT, (*clients)->h2->connect());
  if (!h2) co_return fail("h2 connect timed out after 8s");
  if (!*h2) co_return fail(Error::from(h2->error()));
  co_return std::move(**h2);
}

// Makes sure node clients exist for the current node; fails only when they cannot be built.
asio::awaitable<Expected<void>> prepare_node_clients(std::shared_ptr<Engine> engine) {
  auto fleet = co_await engine->fleet().lock();
  auto clients = co_await engine->node_clients().lock();
  const FleetNode& node = fleet->nodes[fleet->current];
  // Reused clients leave the fallback flag as it stands, whereas new ones clear it below so that
  // HTTP/3 gets another chance.
  if (*clients && same_node((*clients)->node, node)) co_return Expected<void>{};
  auto built = build_node_clients(*engine, node, fleet->credential);
  if (!built) co_return fail(Error::from(built.error()));
  *clients = std::move(*built);
  auto flag = co_await engine->h2_fallback().lock();
  *flag = false;
  co_return Expected<void>{};
}

}  // namespace

core::Result<NodeClients> build_node_clients(const Engine& engine, const FleetNode& node,
                                             const std::optional<core::ProxyCredential>& credential) {
  const auto bind = core::parse_socket_addr(QUIC_BIND_ADDR);
  if (!bind) core::fatal_bug("QUIC bind address parses");
  const asio::ip::udp::endpoint local(bind->address(), bind->port());
  const bool alt = engine.alternate_profile();

  auto quic_tls = engine.skip_verify()
                      ? core::Result<std::shared_ptr<core::QuicTlsConfig>>(core::quic_client_tls_insecure(alt))
                      : core::quic_client_tls(*node.ca_pem, alt);
  if (!quic_tls) return core::fail(std::move(quic_tls.error()));
  auto h3 = core::make_h3_node_client(core::spread(engine.executor()), local, node.addr, node.server_name, credential,
                                      std::move(*quic_tls), alt);
  if (!h3) return core::fail(std::move(h3.error()));

  auto tcp_tls = engine.skip_verify()
                     ? core::Result<std::shared_ptr<asio::ssl::context>>(core::tcp_client_tls_insecure(alt))
                     : core::tcp_client_tls(*node.ca_pem, alt);
  if (!tcp_tls) return core::fail(std::move(tcp_tls.error()));
  auto h2 =
      core::make_h2_node_client(engine.executor(), node.addr, node.server_name, credential, std::move(*tcp_tls), alt);
  return NodeClients{node, std::move(*h3), std::move(h2)};
}

asio::awaitable<Expected<std::shared_ptr<TunnelSession>>> ensure_session(std::shared_ptr<Engine> engine) {
  // At most one bootstrap refetch per call: if a round completes again after it, the call ends in
  // an error.
  bool refetched = false;
  for (;;) {
    if (auto prepared = co_await prepare_node_clients(engine); !prepared) co_return fail(std::move(prepared.error()));

    bool fallback = false;
    {
      // Copied out under a short lock, since connect_node locks the same flag itself when it falls
      // back.
      auto flag = co_await engine->h2_fallback().lock();
      fallback = *flag;
    }
    const auto mode = engine->transport_mode();
    const bool h2_directly = mode == TransportMode::H2Only || (mode == TransportMode::Auto && fallback);

    auto attempt = co_await connect_node(engine, h2_directly);
    if (attempt) {
      // A session wrapped by with_side_road reports the transport of its HTTP/3 session, so its
      // side connection is not what gets recorded here.
      if ((*attempt)->transport() == core::Transport::H2) {
        auto fleet = co_await engine->fleet().lock();
        auto text = core::to_string(fleet->nodes[fleet->current].addr);
        auto addr = co_await engine->h2_node_addr().lock();
        *addr = std::move(text);
      }
      co_return attempt;
    }

    std::string failed;
    bool round_complete = false;
    {
      auto fleet = co_await engine->fleet().lock();
      failed = fleet->nodes[fleet->current].name;
      // With three nodes the index goes 0, 1, 2 and back to 0, and that wrap ends the round; a
      // lone node wraps on each failure.
      fleet->current = (fleet->current + 1) % fleet->nodes.size();
      round_complete = fleet->current == 0;
    }
    {
      // Without the reset, a rotation that lands on the same node, as in a fleet of one, would
      // reuse the old clients and their fallback flag.
      auto clients = co_await engine->node_clients().lock();
      clients->reset();
    }
    logger().warn("node {} failed ({}); rotating", failed, attempt.error().message());
    if (!round_complete) continue;

    if (refetched) co_return fail("no reachable node in the fleet (tried all, even after refetch)");
    const auto& settings = engine->bootstrap();
    if (!settings) co_return fail("no reachable node in the fleet (tried all)");
    logger().warn("all nodes failed; refetching bootstrap");
    refetched = true;
    auto doc = co_await fetch_bootstrap(bootstrap_url_list(settings->urls), settings->token, engine->client_id(),
                                        engine->invite_code());
    if (!doc) co_return fail(std::move(doc.error()).context("bootstrap fetch failed"));
    if (auto applied = co_await apply_bootstrap(engine, std::move(*doc)); !applied) {
      co_return fail(std::move(applied.error()));
    }
  }
}

}  // namespace masque::engine
