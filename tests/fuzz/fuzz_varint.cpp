// Decodes every varint in the input; each value must re-encode to a form no longer than the
// one read, and decode back to itself.
#include <cstdlib>

#include "masque/core/varint.hpp"

using namespace masque::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  std::size_t cursor = 0;
  while (cursor < in.size()) {
    const std::size_t start = cursor;
    auto v = decode_varint(in, cursor);
    if (!v) {
      if (v.error().display() != "varint: truncated") std::abort();
      break;
    }
    if (cursor <= start || cursor > in.size() || *v > VARINT_MAX) std::abort();
    std::vector<std::uint8_t> out;
    encode_varint(*v, out);
    if (out.size() > cursor - start) std::abort();
    std::size_t pos = 0;
    auto back = decode_varint(out, pos);
    if (!back || *back != *v || pos != out.size()) std::abort();
  }
  return 0;
}
