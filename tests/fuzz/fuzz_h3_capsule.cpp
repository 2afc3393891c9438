// Feeds the input to the connect-udp capsule reader in chunks (size from the first byte) and
// once whole: both yield the same payloads and skip the same capsules, every payload is a UDP
// payload, and the reader never holds more than one chunk beside the capsule it reads.
#include <cstdlib>
#include <vector>

#include "masque/core/connect_udp.hpp"

using namespace masque::core;

namespace {

// Capsule header, a DATAGRAM capsule's context id and the largest UDP payload.
constexpr std::size_t MOST_KEPT = 16 + 8 + MAX_UDP_PAYLOAD_SIZE;

std::vector<Bytes> read_all(CapsuleReader& reader, std::span<const std::uint8_t> in, std::size_t step) {
  std::vector<Bytes> out;
  for (std::size_t off = 0; off < in.size(); off += step) {
    const auto chunk = in.subspan(off, std::min(step, in.size() - off));
    reader.push(Bytes::copy(chunk));
    if (reader.buffered() > MOST_KEPT + chunk.size()) std::abort();
    while (auto p = reader.next()) {
      if (p->size() > MAX_UDP_PAYLOAD_SIZE) std::abort();
      out.push_back(std::move(*p));
    }
    if (reader.buffered() > MOST_KEPT) std::abort();
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = data[0] % 16 + 1;
  const std::span<const std::uint8_t> in(data + 1, size - 1);
  CapsuleReader chunked, whole;
  const auto a = read_all(chunked, in, step);
  const auto b = read_all(whole, in, in.size() + 1);
  if (a != b || chunked.skipped() != whole.skipped() || chunked.buffered() != whole.buffered()) std::abort();
  return 0;
}
