#pragma once
// Node selection: build the node clients for the current node, HTTP/3 first and HTTP/2 after an
// HTTP/3 failure, rotation through the fleet and one bootstrap refetch when every node failed.

#include <chrono>
#include <memory>
#include <optional>

#include "masque/core/tunnel.hpp"
#include "masque/engine/engine.hpp"

namespace masque::engine {

// Time limits of one connection attempt.
inline constexpr std::chrono::seconds H3_CONNECT_LIMIT{4};
inline constexpr std::chrono::seconds H2_CONNECT_LIMIT{8};

// TLS configurations and both node clients for one node.
core::Result<NodeClients> build_node_clients(const Engine& engine, const FleetNode& node,
                                             const std::optional<core::ProxyCredential>& credential);

// A new session to a node of the fleet. Neither reads nor fills the session slot.
asio::awaitable<Expected<std::shared_ptr<core::TunnelSession>>> ensure_session(std::shared_ptr<Engine> engine);

}  // namespace masque::engine
