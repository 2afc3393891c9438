#pragma once
// The engine: configuration, the fleet of nodes, the node clients and the session slot, the live
// route list and the update notice. Shared (std::shared_ptr) by the supervisor, every proxy
// connection and the telemetry tasks.
//
// Asynchronous locks (may be held across co_await), taken only in these orders:
//   fleet -> node_clients -> h2_fallback;   fleet -> h2_node_addr.
// Blocking locks ("route list lock", "reported lock", "update notice lock") guard short
// sections that never suspend.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "masque/core/async.hpp"
#include "masque/core/node_client.hpp"
#include "masque/core/route.hpp"
#include "masque/core/tunnel.hpp"
#include "masque/engine/bootstrap.hpp"
#include "masque/engine/error.hpp"

namespace masque::engine {

struct BootstrapSettings {
  std::string urls;  // one or more base URLs separated by ","
  std::string token;
};

struct StaticNode {
  std::string server_name;
  std::string ca_pem;
  std::optional<core::ProxyCredential> credential;
  core::SocketAddr addr;
  bool skip_verify = false;  // do not verify the node certificate
};

// Which transports the engine connects with.
enum class TransportMode {
  Auto,  // HTTP/3 first, HTTP/2 after an HTTP/3 failure
  H2Only,
  H3Only,
};

// Built for every engine start; the engine keeps its own copy. Defaults are the desktop's values.
struct EngineConfig {
  core::RouteTable fallback_routes = core::RouteTable::builtin();
  std::optional<BootstrapSettings> bootstrap;
  std::optional<std::string> client_id;    // header "x-client-id"
  std::optional<std::string> invite_code;  // header "x-invite-code"
  std::optional<StaticNode> static_node;   // used when `bootstrap` is absent
  std::uint64_t padding_frame_len = 1300;  // 0 = no padding on tunnelled TCP streams
  bool tunnel_all = false;
  bool use_bootstrap_routes = true;
  bool alternate_profile = false;
  TransportMode transport_mode = TransportMode::Auto;
};

struct FleetNode {
  std::string name;         // for log lines and the status line only
  std::string server_name;  // TLS server name given to the node clients
  core::SocketAddr addr;
  std::shared_ptr<const std::string> ca_pem;  // shared with node clients built from it
};

struct Fleet {
  std::vector<FleetNode> nodes;  // never empty
  std::size_t current = 0;       // always < nodes.size()
  std::optional<core::ProxyCredential> credential;
};

struct NodeClients {
  FleetNode node;  // the node they were built for
  std::shared_ptr<core::NodeClient> h3;
  std::shared_ptr<core::NodeClient> h2;
};

// A value behind a blocking lock. Sections run under the lock and must not suspend; one that
// fails by exception stops the process with the lock's name, as the lock can no longer be
// trusted.
template <class T, class Mutex = std::mutex>
class BlockingLocked {
 public:
  BlockingLocked(std::string_view name, T value) : name_(name), value_(std::move(value)) {}

  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lk(mu_);
    return guarded(std::forward<F>(f), value_);
  }
  // Shared access (a read lock when Mutex is a read/write lock).
  template <class F>
  decltype(auto) read(F&& f) const {
    if constexpr (std::is_same_v<Mutex, std::shared_mutex>) {
      std::shared_lock lk(mu_);
      return guarded(std::forward<F>(f), std::as_const(value_));
    } else {
      std::lock_guard lk(mu_);
      return guarded(std::forward<F>(f), std::as_const(value_));
    }
  }

 private:
  template <class F, class V>
  decltype(auto) guarded(F&& f, V& v) const {
    try {
      return std::forward<F>(f)(v);
    } catch (...) {
      core::fatal_bug(name_);
    }
  }

  std::string_view name_;
  mutable Mutex mu_;
  T value_;
};

// Telemetry de-duplication: (IP text, server name text or "") -> time of the last report.
using ReportedMap = std::map<std::pair<std::string, std::string>, std::chrono::system_clock::time_point>;

// Flows open at once, engine-wide: a node's stream limit and the memory of flows stay bounded
// however many destinations the clients name.
inline constexpr std::size_t MAX_UDP_FLOWS = 1024;
// New flows, engine-wide: a burst, then a steady pace. Each flow is reset at the node when it
// closes, and nodes end the whole session, every TCP stream on it included, when a client resets
// streams faster than about 33 a second after a burst of 1000 (the common HTTP/2 defence against
// rapid resets). A client naming new destinations faster than this loses those datagrams only.
inline constexpr std::size_t UDP_FLOW_OPEN_BURST = 100;
inline constexpr double UDP_FLOW_OPENS_PER_SECOND = 20;

// The proxy's UDP flows, engine-wide. Each flow belongs to the association that opened it and
// closes with it; the table counts them against the engine's cap, and its generation moves on
// when the session is dropped, so that every association lets go of its flows on that session.
// A blocking lock guards it; sections never suspend.
class UdpFlowTable {
 public:
  explicit UdpFlowTable(std::size_t cap = MAX_UDP_FLOWS) : cap_(cap) {}
  // Takes a place for one more flow; false when the cap is reached.
  bool reserve();
  void release();
  std::size_t open() const;
  std::size_t cap() const;
  void set_cap(std::size_t cap);
  // Takes one opening from the pace; false when new flows come faster than it allows.
  bool pace_opening();
  void set_pace(std::size_t burst, double per_second);
  double opens_per_second() const;
  std::uint64_t generation() const;
  // Flows of earlier generations are to be let go.
  void advance();

 private:
  mutable std::mutex mu_;
  std::size_t cap_;
  std::size_t open_ = 0;
  std::uint64_t generation_ = 0;
  std::size_t burst_ = UDP_FLOW_OPEN_BURST;
  double per_second_ = UDP_FLOW_OPENS_PER_SECOND;
  double openings_ = static_cast<double>(UDP_FLOW_OPEN_BURST);
  std::chrono::steady_clock::time_point paced_at_ = std::chrono::steady_clock::now();
};

class Engine {
 public:
  struct Initial {
    Fleet fleet;
    core::RouteTable routes;
    std::optional<std::string> notice;
    bool skip_verify = false;
  };
  // Use create_engine; this only assembles the parts.
  Engine(const EngineConfig& config, Initial initial, asio::any_io_executor ex);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Settings, fixed for the engine's life; read without locks.
  const core::RouteTable& fallback_routes() const { return fallback_routes_; }
  const std::optional<BootstrapSettings>& bootstrap() const { return bootstrap_; }
  const std::optional<std::string>& client_id() const { return client_id_; }
  const std::optional<std::string>& invite_code() const { return invite_code_; }
  std::uint64_t padding_frame_len() const { return padding_frame_len_; }
  bool tunnel_all() const { return tunnel_all_; }
  bool use_bootstrap_routes() const { return use_bootstrap_routes_; }
  bool alternate_profile() const { return alternate_profile_; }
  TransportMode transport_mode() const { return transport_mode_; }
  bool skip_verify() const { return skip_verify_; }
  // Where node clients and their connections run.
  const asio::any_io_executor& executor() const { return executor_; }

  // Asynchronous locks.
  core::AsyncLocked<Fleet>& fleet() { return fleet_; }
  core::AsyncLocked<std::optional<NodeClients>>& node_clients() { return node_clients_; }
  // The session slot: the shared session, null when empty. Filled by the proxy with what
  // ensure_session returns; held for the whole of each stream or flow opening.
  core::AsyncLocked<std::shared_ptr<core::TunnelSession>>& session() { return session_; }
  UdpFlowTable& udp_flows() { return udp_flows_; }
  core::AsyncLocked<bool>& h2_fallback() { return h2_fallback_; }
  // "203.0.113.7:443" of the node most recently reached over HTTP/2.
  core::AsyncLocked<std::optional<std::string>>& h2_node_addr() { return h2_node_addr_; }

  // Blocking locks.
  BlockingLocked<core::RouteTable, std::shared_mutex>& route_list() { return route_list_; }
  const BlockingLocked<core::RouteTable, std::shared_mutex>& route_list() const { return route_list_; }
  BlockingLocked<ReportedMap>& reported() { return reported_; }
  BlockingLocked<std::optional<std::string>>& notice() { return notice_; }
  const BlockingLocked<std::optional<std::string>>& notice() const { return notice_; }
  // Where the session of the last tunnel stream opened runs: a new tunnelled connection moves
  // there before it opens its stream, so the open needs no hand-off between workers. Empty
  // before the first stream.
  BlockingLocked<asio::any_io_executor>& tunnel_home() { return tunnel_home_; }

 private:
  const core::RouteTable fallback_routes_;
  const std::optional<BootstrapSettings> bootstrap_;
  const std::optional<std::string> client_id_;
  const std::optional<std::string> invite_code_;
  const std::uint64_t padding_frame_len_;
  const bool tunnel_all_;
  const bool use_bootstrap_routes_;
  const bool alternate_profile_;
  const TransportMode transport_mode_;
  const bool skip_verify_;
  const asio::any_io_executor executor_;

  core::AsyncLocked<Fleet> fleet_;
  core::AsyncLocked<std::optional<NodeClients>> node_clients_;
  core::AsyncLocked<std::shared_ptr<core::TunnelSession>> session_;
  UdpFlowTable udp_flows_;
  core::AsyncLocked<bool> h2_fallback_;
  core::AsyncLocked<std::optional<std::string>> h2_node_addr_;

  BlockingLocked<core::RouteTable, std::shared_mutex> route_list_;
  BlockingLocked<ReportedMap> reported_;
  BlockingLocked<std::optional<std::string>> notice_;
  BlockingLocked<asio::any_io_executor> tunnel_home_;
};

// Fetches the bootstrap document (or takes the static node) and builds the engine.
asio::awaitable<Expected<std::shared_ptr<Engine>>> create_engine(EngineConfig config);

// A fleet entry from a document node; the address must be a literal IP address and port.
Expected<FleetNode> node_from_bootstrap(const BootstrapNode& node);

// Empties the session slot and lets go of the UDP flows on it.
asio::awaitable<void> drop_session(std::shared_ptr<Engine> engine, std::string reason);

// "node {name} ({addr}) | fleet {n} | h3/h2", plus " | {notice}" when there is one.
asio::awaitable<std::string> status_line(std::shared_ptr<Engine> engine);

// Whether a proxied connection goes through the tunnel.
bool should_tunnel(const Engine& engine, const core::TargetAddr& target, std::optional<std::string_view> server_name);

// Installs a bootstrap document into the running engine: update notice, route list, fleet.
asio::awaitable<Expected<void>> apply_bootstrap(std::shared_ptr<Engine> engine, BootstrapResp doc);

// Fetches the bootstrap document again and applies it.
asio::awaitable<Expected<void>> refresh_bootstrap(std::shared_ptr<Engine> engine);

// A copy of the current update notice.
std::optional<std::string> update_notice(const Engine& engine);

}  // namespace masque::engine
