// Feeds the input to take_capsule in chunks (size from the first byte) and reads each capsule
// as a DATAGRAM; bytes are neither lost nor invented. Then the rest of the input goes through
// encode_datagram_capsule and back.
#include <cstdlib>
#include <cstring>

#include "masque/core/varint.hpp"

using namespace masque::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = data[0] % 16 + 1;
  const std::span<const std::uint8_t> in(data + 1, size - 1);

  ByteQueue q;
  std::size_t pushed = 0;
  std::size_t taken = 0;
  for (std::size_t off = 0; off < in.size(); off += step) {
    const auto chunk = in.subspan(off, std::min(step, in.size() - off));
    q.push(Bytes::copy(chunk));
    pushed += chunk.size();
    for (;;) {
      const std::size_t before = q.size();
      auto c = take_capsule(q);
      if (!c) {
        if (q.size() != before) std::abort();  // "need more" consumes nothing
        break;
      }
      taken += before - q.size();
      if (before - q.size() < c->value.size() + 2) std::abort();
      // The value is exactly the input bytes at its place.
      if (!c->value.empty() && std::memcmp(c->value.data(), in.data() + taken - c->value.size(), c->value.size()) != 0)
        std::abort();
      auto p = datagram_payload(*c);
      if (p && p->size() >= c->value.size()) std::abort();  // the context id comes first
    }
    if (taken + q.size() != pushed) std::abort();
  }

  const Bytes wire = encode_datagram_capsule(in);
  ByteQueue one;
  one.push(wire);
  auto c = take_capsule(one);
  if (!c || !one.empty() || c->capsule_type != CAPSULE_DATAGRAM) std::abort();
  auto p = datagram_payload(*c);
  if (!p || p->size() != in.size() || (!in.empty() && std::memcmp(p->data(), in.data(), in.size()) != 0)) std::abort();
  return 0;
}
