// Parses the input as a received HTTP/3 datagram: a parsed one names a request stream (a multiple
// of four) and its payload is the input's tail. Then the input, as a UDP payload on a stream id
// taken from its first bytes, goes through encode_h3_datagram and back.
#include <cstdlib>
#include <cstring>

#include "masque/core/connect_udp.hpp"

using namespace masque::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  if (auto d = parse_h3_datagram(in)) {
    if (d->stream_id % 4 != 0) std::abort();
    if (d->payload.size() > in.size() || d->payload.data() != in.data() + (in.size() - d->payload.size())) std::abort();
  }

  std::uint64_t stream_id = 0;
  std::memcpy(&stream_id, data, std::min<std::size_t>(size, sizeof stream_id));
  // A client-initiated bidirectional stream below the largest stream id.
  stream_id = (stream_id & ((std::uint64_t{1} << 62) - 1)) & ~std::uint64_t{3};
  const Bytes wire = encode_h3_datagram(stream_id, in);
  if (wire.size() != h3_datagram_overhead(stream_id) + in.size()) std::abort();
  auto back = parse_h3_datagram(wire.span());
  if (!back || back->stream_id != stream_id || back->context_id != 0 || back->payload.size() != in.size()) std::abort();
  if (!in.empty() && std::memcmp(back->payload.data(), in.data(), in.size()) != 0) std::abort();
  return 0;
}
