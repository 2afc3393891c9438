#pragma once
// The bootstrap document of the control plane: the strict reader, the fetch over a list of base
// URLs, and the two questions a document answers (update required? which route table?).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "masque/core/asio.hpp"
#include "masque/core/route.hpp"
#include "masque/engine/error.hpp"
#include "masque/engine/http_client.hpp"

namespace masque::engine {

// The engine's own version, compared with the document's "min_engine_version".
inline constexpr std::string_view ENGINE_VERSION = "0.2.2";

struct BootstrapNode {
  std::string name;
  std::string addr;    // literal "IPv4:port" or "[IPv6]:port"
  std::string ca_pem;  // PEM text of the CA that signed the node's certificate
};

// The node credential. It has no formatter on purpose: `secret` never reaches a log line.
struct BootstrapKey {
  std::string name;
  std::string secret;
};

struct BootstrapRoute {
  std::vector<std::string> nets;  // CIDR texts
  std::vector<std::string> domain_suffixes;
};

struct BootstrapApp {
  std::optional<std::string> min_engine_version;
  std::optional<std::string> latest_url;
};

struct BootstrapResp {
  std::vector<BootstrapNode> nodes;
  std::optional<BootstrapKey> key;
  std::optional<BootstrapRoute> route;
  std::optional<BootstrapApp> app;
};

// Reads a document strictly: unknown members are ignored and null counts as absent; a missing
// required member, a member given twice, a wrong type or an array form of the wrong length is an
// error that names the member. Never throws.
Expected<BootstrapResp> parse_bootstrap(std::string_view body);

// The URL list of a "urls" setting: split at ",", white space trimmed, empty pieces dropped.
std::vector<std::string> bootstrap_url_list(std::string_view urls);

// GET "{base}/api/bootstrap" from each base URL in turn until one answers 2xx, with the bearer
// token and the identity headers. `options` is for tests (trusted roots); the product passes
// nothing.
asio::awaitable<Expected<BootstrapResp>> fetch_bootstrap(std::vector<std::string> urls, std::string token,
                                                         std::optional<std::string> client_id,
                                                         std::optional<std::string> invite_code,
                                                         HttpClientOptions options = {});

// "UPDATE REQUIRED (>{})" (or with ": {latest_url}") when the document requires a version newer
// than ENGINE_VERSION; nothing when it does not or when either version is not numeric.
std::optional<std::string> required_update_notice(const std::optional<BootstrapApp>& app);

// The table a document brings: its own rules, or `fallback` when it has none or they do not
// parse. Logs what it decided.
core::RouteTable route_table_from_bootstrap(const std::optional<BootstrapRoute>& route,
                                            const core::RouteTable& fallback);

}  // namespace masque::engine
