#pragma once
// The route table: which destinations go through the tunnel. Address destinations are matched
// against IP networks, host names (and TLS server names) against domain suffixes.

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "masque/core/asio.hpp"
#include "masque/core/error.hpp"
#include "masque/core/tunnel.hpp"

namespace masque::core {

enum class RouteDecision {
  TunnelByDomain,  // a host name under one of the domain suffixes
  TunnelByNet,     // an address inside one of the networks
  Direct,          // no rule matched
};

class RouteTable {
 public:
  // A network as written: host bits beyond the prefix are kept and ignored when matching.
  using Net = std::variant<asio::ip::network_v4, asio::ip::network_v6>;

  // The messenger's own networks and domains.
  static RouteTable builtin();
  // Exactly the given rules, in order; fails on the first network text that does not parse.
  static Result<RouteTable> from_route(const std::vector<std::string>& nets,
                                       const std::vector<std::string>& domain_suffixes);

  // Whether `host` (ASCII letters compared case-insensitively) equals a suffix or ends with
  // "." followed by one.
  bool matches_domain(std::string_view host) const;
  RouteDecision decide(const TargetAddr& target) const;

  const std::vector<Net>& nets() const { return nets_; }
  const std::vector<std::string>& domain_suffixes() const { return domain_suffixes_; }

 private:
  std::vector<Net> nets_;
  std::vector<std::string> domain_suffixes_;
};

}  // namespace masque::core
