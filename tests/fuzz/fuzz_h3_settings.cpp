// Feeds the input as the first bytes of a peer's unidirectional HTTP/3 stream to the SETTINGS
// reader, in chunks (size from the first byte) and once whole: both reach the same verdict, and
// the same settings.
#include <cstdlib>

#include "masque/core/h3_settings.hpp"

using namespace masque::core;

namespace {

using Step = H3SettingsReader::Step;

Step read(H3SettingsReader& reader, std::span<const std::uint8_t> in, std::size_t step) {
  Step got = Step::More;
  for (std::size_t off = 0; off < in.size() && got == Step::More; off += step) {
    got = reader.feed(in.subspan(off, std::min(step, in.size() - off)));
  }
  return got;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = data[0] % 16 + 1;
  const std::span<const std::uint8_t> in(data + 1, size - 1);
  H3SettingsReader chunked, whole;
  const auto a = read(chunked, in, step);
  const auto b = read(whole, in, in.size() + 1);
  if (a != b) std::abort();
  if (a == Step::Settings && chunked.settings() != whole.settings()) std::abort();
  return 0;
}
