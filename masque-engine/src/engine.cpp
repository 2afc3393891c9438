// The engine's creation from a bootstrap document or a static node, the UDP flow table's cap and
// opening pace (a token bucket), the status line, the routing decision and refreshes.
#include "masque/engine/engine.hpp"

#include <algorithm>

#include "masque/core/log.hpp"

namespace masque::engine {

namespace {

spdlog::logger& logger() { return core::log::get("masque_engine"); }

std::string node_names(const std::vector<FleetNode>& nodes) {
  std::string out;
  for (const auto& n : nodes) {
    if (!out.empty()) out += ", ";
    out += n.name;
  }
  return out;
}

std::optional<core::ProxyCredential> credential_from(const std::optional<BootstrapKey>& key) {
  if (!key) return std::nullopt;
  return core::ProxyCredential{key->name, key->secret};
}

// All or nothing: the first bad address fails the whole list, so callers never install part of a
// fleet.
Expected<std::vector<FleetNode>> fleet_nodes(const std::vector<BootstrapNode>& nodes) {
  std::vector<FleetNode> out;
  out.reserve(nodes.size());
  for (const auto& n : nodes) {
    auto node = node_from_bootstrap(n);
    if (!node) return fail(std::move(node.error()));
    out.push_back(std::move(*node));
  }
  return out;
}

bool same_rules(const core::RouteTable& a, const core::RouteTable& b) {
  return a.nets() == b.nets() && a.domain_suffixes() == b.domain_suffixes();
}

// A strand is not a place for the connections of many callers: run them on the executor under it.
asio::any_io_executor unstranded(asio::any_io_executor ex) {
  // The pointer refers to storage inside ex, so the inner executor is copied out before ex is
  // overwritten. The loop peels strands nested in each other.
  while (auto* s = ex.target<asio::strand<asio::any_io_executor>>()) {
    asio::any_io_executor inner = s->get_inner_executor();
    ex = std::move(inner);
  }
  // A strand made directly on an io_context has another type, which the loop above cannot match.
  if (auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) {
    asio::any_io_executor inner = s->get_inner_executor();
    ex = std::move(inner);
  }
  return ex;
}

}  // namespace

Engine::Engine(const EngineConfig& config, Initial initial, asio::any_io_executor ex)
    : fallback_routes_(config.fallback_routes),
      bootstrap_(config.bootstrap),
      client_id_(config.client_id),
      invite_code_(config.invite_code),
      padding_frame_len_(config.padding_frame_len),
      tunnel_all_(config.tunnel_all),
      use_bootstrap_routes_(config.use_bootstrap_routes),
      alternate_profile_(config.alternate_profile),
      transport_mode_(config.transport_mode),
      skip_verify_(initial.skip_verify),
      executor_(std::move(ex)),
      fleet_(std::move(initial.fleet)),
      route_list_("route list lock", std::move(initial.routes)),
      reported_("reported lock", {}),
      notice_("update notice lock", std::move(initial.notice)),
      tunnel_home_("tunnel home lock", {}) {}

// The address must be a literal with a port. Its text without the port fills the field that a
// static node fills with server_name. The certificate text is shared, so copies of the node do not
// duplicate it.
Expected<FleetNode> node_from_bootstrap(const BootstrapNode& node) {
  const auto addr = core::parse_socket_addr(node.addr);
  if (!addr) return fail(fmt::format("bad node addr {}", node.addr));
  return FleetNode{node.name, core::ip_to_string(addr->address()), *addr,
                   std::make_shared<const std::string>(node.ca_pem)};
}

// Bootstrap wins when both sources are configured; with neither, creation fails.
asio::awaitable<Expected<std::shared_ptr<Engine>>> create_engine(EngineConfig config) {
  Engine::Initial init;
  if (config.bootstrap) {
    auto doc = co_await fetch_bootstrap(bootstrap_url_list(config.bootstrap->urls), config.bootstrap->token,
                                        config.client_id, config.invite_code);
    if (!doc) co_return fail(std::move(doc.error()).context("bootstrap fetch failed"));
    // status_line indexes the node list without a check, so an empty fleet must not get into an
    // engine.
    if (doc->nodes.empty()) co_return fail("bootstrap returned no nodes");
    auto nodes = fleet_nodes(doc->nodes);
    if (!nodes) co_return fail(std::move(nodes.error()));
    init.routes = config.use_bootstrap_routes ? route_table_from_bootstrap(doc->route, config.fallback_routes)
                                              : config.fallback_routes;
    init.notice = required_update_notice(doc->app);
    init.fleet = Fleet{std::move(*nodes), 0, credential_from(doc->key)};
  } else if (config.static_node) {
    const auto& s = *config.static_node;
    init.fleet = Fleet{
        {FleetNode{"static", s.server_name, s.addr, std::make_shared<const std::string>(s.ca_pem)}}, 0, s.credential};
    init.routes = config.fallback_routes;
    init.skip_verify = s.skip_verify;
  } else {
    co_return fail("engine needs bootstrap or static_node");
  }
  logger().info("fleet: {} node(s) [{}]", init.fleet.nodes.size(), node_names(init.fleet.nodes));
  // The caller may run on a strand; keeping that executor would serialise all later work started
  // on it.
  auto ex = unstranded(co_await asio::this_coro::executor);
  co_return std::make_shared<Engine>(config, std::move(init), std::move(ex));
}

// The engine is taken by value, which keeps it alive while the lock is awaited. The slot is
// emptied before the generation advances, so code that sees the new number no longer finds the old
// session there.
asio::awaitable<void> drop_session(std::shared_ptr<Engine> engine, std::string reason) {
  {
    auto slot = co_await engine->session().lock();
    slot->reset();
  }
  engine->udp_flows().advance();
  logger().info("session dropped: {}", reason);
}

// The test and the increment share one lock, so two callers cannot both take the last place. Each
// true result must be paired with one release.
bool UdpFlowTable::reserve() {
  std::lock_guard lk(mu_);
  if (open_ >= cap_) return false;
  ++open_;
  return true;
}

void UdpFlowTable::release() {
  std::lock_guard lk(mu_);
  --open_;
}

std::size_t UdpFlowTable::open() const {
  std::lock_guard lk(mu_);
  return open_;
}

std::size_t UdpFlowTable::cap() const {
  std::lock_guard lk(mu_);
  return cap_;
}

// Lowering the cap closes nothing. With 5 flows open and a cap of 3, reserve refuses until
// releases bring the count down to 2.
void UdpFlowTable::set_cap(std::size_t cap) {
  std::lock_guard lk(mu_);
  cap_ = cap;
}

// A token bucket: time refills it at per_second_ up to burst_, and each opening costs one. With
// 0.5 left and 2 per second, a call 0.25 s later finds 1.0, succeeds and leaves 0.
bool UdpFlowTable::pace_opening() {
  std::lock_guard lk(mu_);
  const auto now = std::chrono::steady_clock::now();
  const std::chrono::duration<double> since = now - paced_at_;
  // Moved forward on refusals too, because the elapsed time is credited in the next line;
  // otherwise the next call would count it twice.
  paced_at_ = now;
  openings_ = std::min(static_cast<double>(burst_), openings_ + since.count() * per_second_);
  if (openings_ < 1) return false;
  openings_ -= 1;
  return true;
}

// The bucket starts full, so a whole burst may open right after the change.
void UdpFlowTable::set_pace(std::size_t burst, double per_second) {
  std::lock_guard lk(mu_);
  burst_ = burst;
  per_second_ = per_second;
  openings_ = static_cast<double>(burst);
  paced_at_ = std::chrono::steady_clock::now();
}

double UdpFlowTable::opens_per_second() const {
  std::lock_guard lk(mu_);
  return per_second_;
}

std::uint64_t UdpFlowTable::generation() const {
  std::lock_guard lk(mu_);
  return generation_;
}

void UdpFlowTable::advance() {
  std::lock_guard lk(mu_);
  ++generation_;
}

asio::awaitable<std::string> status_line(std::shared_ptr<Engine> engine) {
  std::string base;
  {
    auto fleet = co_await engine->fleet().lock();
    // The reference is valid only under the fleet lock, as a refresh replaces the vector; the text
    // is therefore built before the lock is released.
    const auto& node = fleet->nodes[fleet->current];
    bool h2 = false;
    {
      auto flag = co_await engine->h2_fallback().lock();
      h2 = *flag;
    }
    base = fmt::format("node {} ({}) | fleet {} | {}", node.name, core::to_string(node.addr), fleet->nodes.size(),
                       h2 ? "h2" : "h3/h2");
  }
  co_return engine->notice().read(
      [&](const std::optional<std::string>& notice) { return notice ? fmt::format("{} | {}", base, *notice) : base; });
}

// A domain match is enough to tunnel, whatever the address rules say. Without a name, or when it
// does not match, the decision for the target counts, and anything except Direct is tunnelled.
bool should_tunnel(const Engine& engine, const core::TargetAddr& target, std::optional<std::string_view> server_name) {
  if (engine.tunnel_all()) return true;
  return engine.route_list().read([&](const core::RouteTable& routes) {
    if (server_name && routes.matches_domain(*server_name)) return true;
    return routes.decide(target) != core::RouteDecision::Direct;
  });
}

asio::awaitable<Expected<void>> apply_bootstrap(std::shared_ptr<Engine> engine, BootstrapResp doc) {
  if (doc.nodes.empty()) co_return fail("bootstrap returned no nodes");

  auto& notice = engine->notice();
  if (auto wanted = required_update_notice(doc.app)) {
    // Compared first so that periodic refreshes with the same demand do not repeat the warning.
    const bool same = notice.with([&](const std::optional<std::string>& stored) { return stored == wanted; });
    if (!same) {
      logger().warn("update required: {}", *wanted);
      notice.with([&](std::optional<std::string>& stored) { stored = *wanted; });
    }
  } else {
    notice.with([](std::optional<std::string>& stored) { stored.reset(); });
  }

  std::optional<core::RouteTable> routes;
  if (engine->use_bootstrap_routes()) routes = route_table_from_bootstrap(doc.route, engine->fallback_routes());

  // Parsed before the fleet lock is taken, so a bad address leaves the current nodes and routes as
  // they were.
  auto nodes = fleet_nodes(doc.nodes);
  if (!nodes) co_return fail(std::move(nodes.error()));
  // Count and names are taken for the log now, since the vector is moved away below.
  const std::size_t count = nodes->size();
  std::string names = node_names(*nodes);
  {
    // Nodes, index and credential change under one lock. A reader could otherwise pair new nodes
    // with an old key, or use index 4 on a list that has shrunk to 2.
    auto fleet = co_await engine->fleet().lock();
    fleet->nodes = std::move(*nodes);
    fleet->current = 0;
    fleet->credential = credential_from(doc.key);
  }

  if (routes) {
    // Comparing and replacing under the same lock leaves no gap for another writer; equal rules
    // leave the live table untouched.
    const bool changed = engine->route_list().with([&](core::RouteTable& live) {
      if (same_rules(live, *routes)) return false;
      live = std::move(*routes);
      return true;
    });
    if (changed) logger().info("bootstrap refreshed the routing rules");
  }
  logger().info("bootstrap refreshed: {} node(s) [{}]", count, names);
  co_return Expected<void>{};
}

asio::awaitable<Expected<void>> refresh_bootstrap(std::shared_ptr<Engine> engine) {
  // The reference points into the engine, which the shared pointer held here keeps alive during
  // the fetch. It is last used before the engine is moved on.
  const auto& settings = engine->bootstrap();
  if (!settings) co_return fail("no bootstrap configured");
  auto doc = co_await fetch_bootstrap(bootstrap_url_list(settings->urls), settings->token, engine->client_id(),
                                      engine->invite_code());
  if (!doc) co_return fail(std::move(doc.error()).context("bootstrap fetch failed"));
  co_return co_await apply_bootstrap(std::move(engine), std::move(*doc));
}

// Returns a copy, so the caller holds no reference to text that a refresh may replace.
std::optional<std::string> update_notice(const Engine& engine) {
  return engine.notice().read([](const std::optional<std::string>& notice) { return notice; });
}

}  // namespace masque::engine
