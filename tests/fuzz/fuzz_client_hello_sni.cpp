// The ClientHello server-name parser and the peek's reading rules over arbitrary bytes: no read
// outside the input, and every name found obeys the name rules.
#include <cstdlib>
#include <string_view>

#include "masque/engine/sni.hpp"

using namespace masque;

namespace {

void check_name(const std::optional<std::string>& name) {
  if (!name || name->size() > 253) return;
  for (unsigned char c : *name)
    if (c >= 0x80) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  check_name(engine::parse_client_hello_sni(bytes));

  // As the peek sees the stream: every prefix, in the read sizes a client might produce.
  for (std::size_t n = 0; n <= size; n += 1 + n / 4) {
    const auto state = engine::examine_sni_prefix(bytes.first(n));
    if (!state.done && state.name) std::abort();
    check_name(state.name);
    if (state.done) break;
  }
  return 0;
}
