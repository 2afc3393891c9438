#pragma once
// Every flag of masque-node, parsed once at start.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "masque/core/asio.hpp"

namespace masque::node {

using core::SystemError;

struct NodeConfig {
  // --h3-listen ADDR:PORT (repeatable; port 0 picks a free port).
  std::vector<asio::ip::udp::endpoint> h3_listen;
  // --cert / --key: PEM files of the node certificate.
  std::string cert;
  std::string key;
  // --user / --password: Basic proxy authorization required when a user is set.
  std::optional<std::string> user;
  std::string password;
  // --padding N: frame length of the padding framing on every stream (0 = none).
  std::size_t padding = 0;
  // --map TARGET=LOCAL: CONNECT authorities dialled at another address.
  std::map<std::string, std::string> map;
  // --h3-status CODE: answer every CONNECT with this status.
  std::optional<std::uint16_t> h3_status;
  // --h3-blackhole: swallow all UDP.
  bool h3_blackhole = false;
  // --close-after SECONDS (fractions allowed): close each connection after this time.
  std::optional<std::chrono::milliseconds> close_after;
  // --record FILE: JSON lines of what clients sent (ClientHello offers, CONNECT header lists).
  // Test aid: the lines include proxy-authorization as received.
  std::optional<std::string> record;
  // --h3-fault TARGET=MODE: misbehave on CONNECT streams to TARGET (bad-input tests).
  std::map<std::string, std::string> h3_fault;
};

// Parses the command line; the error text names the offending flag.
std::optional<NodeConfig> parse_args(int argc, char** argv, std::string& error);

// "ADDR:PORT" or "[V6]:PORT".
std::optional<asio::ip::udp::endpoint> parse_endpoint(std::string_view text);

}  // namespace masque::node
