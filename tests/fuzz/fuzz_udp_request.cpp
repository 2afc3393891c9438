// Parses the input as a client datagram on the UDP relay, then builds the reply for what it
// named and checks that the reply reads back to the same destination port and payload.
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "masque/engine/udp_header.hpp"

using namespace masque;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  auto req = engine::parse_udp_request(in);
  if (!req) return 0;
  if (req->payload.data() < data || req->payload.data() + req->payload.size() != data + size) std::abort();

  std::vector<std::uint8_t> out(engine::MAX_UDP_HEADER + size);
  auto n = engine::build_udp_reply(req->host, req->port, req->payload, out);
  // Addresses always have a header; a name may not (not ASCII).
  if (!n) {
    if (data[3] != 3) std::abort();
    return 0;
  }
  auto back = engine::parse_udp_request(std::span(out.data(), *n));
  if (!back || back->port != req->port || !std::ranges::equal(back->payload, req->payload)) std::abort();
  // An address comes back byte for byte (the second reserved byte is written as zero).
  if (data[3] != 3) {
    std::vector<std::uint8_t> want(data, data + size);
    want[1] = 0;
    if (!std::ranges::equal(std::span(out.data(), *n), want)) std::abort();
  }
  return 0;
}
