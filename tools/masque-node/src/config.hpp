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
  // --h3-no-datagrams: leave SETTINGS_H3_DATAGRAM and SETTINGS_ENABLE_CONNECT_PROTOCOL out of the
  // HTTP/3 SETTINGS (no connect-udp over HTTP/3; clients turn to HTTP/2 for UDP).
  bool h3_no_datagrams = false;
  // --h3-max-streams N: concurrent request streams each client may open (MAX_STREAMS).
  std::uint64_t h3_max_streams = 1000;
  // --h2-max-streams N: concurrent streams each client may open (SETTINGS_MAX_CONCURRENT_STREAMS).
  std::uint32_t h2_max_streams = 1000;
  // --close-after SECONDS (fractions allowed): close each connection after this time.
  std::optional<std::chrono::milliseconds> close_after;
  // --record FILE: JSON lines of what clients sent (ClientHello offers, CONNECT header lists).
  // Test aid: the lines include proxy-authorization as received.
  std::optional<std::string> record;
  // --h3-fault TARGET=MODE: misbehave on CONNECT streams to TARGET, or connect-udp flows to it
  // (bad-input tests).
  std::map<std::string, std::string> h3_fault;
  // --h2-listen ADDR:PORT (repeatable). With port 0 and an --h3-listen of the same address and
  // port 0, both listen on one port number.
  std::vector<asio::ip::tcp::endpoint> h2_listen;
  // --h2-no-extended-connect: leave SETTINGS_ENABLE_CONNECT_PROTOCOL out (no connect-udp).
  bool h2_no_extended_connect = false;
  // --h2-status CODE / --udp-status CODE: answer every HTTP/2 CONNECT / connect-udp with CODE.
  std::optional<std::uint16_t> h2_status;
  std::optional<std::uint16_t> udp_status;
  // --h2-settings-log FILE: the client's SETTINGS and connection WINDOW_UPDATE as JSON.
  std::optional<std::string> h2_settings_log;
  // --h2-stall-reads: never read what clients send on HTTP/2 CONNECT streams.
  bool h2_stall_reads = false;
};

// Parses the command line; the error text names the offending flag.
std::optional<NodeConfig> parse_args(int argc, char** argv, std::string& error);

// "ADDR:PORT" or "[V6]:PORT".
std::optional<asio::ip::udp::endpoint> parse_endpoint(std::string_view text);

}  // namespace masque::node
