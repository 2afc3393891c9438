#pragma once
// What every listener of the node shares, whatever the HTTP version: Basic authorization, the
// --map lookup, dialling the target over TCP, the two-way relay with the node's side of the
// padding framing, the record file and connection/stream accounting.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config.hpp"
#include "masque/core/asio.hpp"
#include "masque/core/h3_settings.hpp"
#include "masque/core/tunnel.hpp"

namespace masque::node {

using core::SystemError;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// "host:port" or "[v6]:port" with a port from 1 to 65535.
std::optional<core::HostPort> split_authority(std::string_view authority);
// The target of a connect-udp request path, "/masque/v1/{host}/{port}/".
std::optional<core::HostPort> parse_udp_path(std::string_view path);

// Writes one JSON object per line to the --record file, flushed at once.
class Recorder {
 public:
  explicit Recorder(const std::optional<std::string>& path);
  ~Recorder();
  void client_hello(const std::vector<std::string>& suites, const std::vector<std::string>& groups,
                    const std::vector<std::string>& versions, const std::vector<std::string>& alpn,
                    const std::string& sni);
  void connect(std::string_view transport, const HeaderList& headers, const std::vector<std::string>& never_indexed);
  // A stream that reached its target has ended (`protocol` is "connect-udp" or empty).
  void stream_end(std::string_view transport, std::string_view protocol, std::string_view target);
  // The SETTINGS a client sent: identifier and value, in order.
  void settings(std::string_view transport, const core::H3Settings& settings);

 private:
  void write_line(const std::string& line);
  std::mutex mu_;
  std::FILE* file_ = nullptr;
};

// Open and total counts, printed when the node stops.
struct Stats {
  std::atomic<std::uint64_t> connections_open{0}, connections_total{0};
  std::atomic<std::uint64_t> streams_open{0}, streams_total{0};
  std::string summary() const;
};

class NodeCommon {
 public:
  explicit NodeCommon(NodeConfig config);

  const NodeConfig& config() const { return config_; }
  Recorder& recorder() { return recorder_; }
  Stats& stats() { return stats_; }

  // Whether a CONNECT with this proxy-authorization value may pass (always without --user).
  bool authorized(const std::optional<std::string>& proxy_authorization) const;
  // Where a CONNECT authority is dialled: its --map entry, else itself.
  std::string dial_target(const std::string& authority) const;
  // The --h3-fault mode for an authority, if any.
  std::optional<std::string> fault_for(const std::string& authority) const;
  // Resolves and connects to `target` ("host:port" or "[v6]:port"); the error text otherwise.
  static asio::awaitable<std::expected<asio::ip::tcp::socket, std::string>> dial(std::string target);
  // The same for a connect-udp target: a connected UDP socket.
  static asio::awaitable<std::expected<asio::ip::udp::socket, std::string>> dial_udp(std::string target);
  // Starts the relay on `ex`, until both directions ended or one failed; the stream is padded
  // when configured. `keep` is held as long as the relay runs.
  void start_relay(const asio::any_io_executor& ex, asio::ip::tcp::socket target, core::TunnelStream stream,
                   std::shared_ptr<void> keep);

 private:
  NodeConfig config_;
  Recorder recorder_;
  Stats stats_;
  std::optional<std::string> expected_auth_;
};

}  // namespace masque::node
