// Feeds the input to the SOCKS5 handshake step machine field by field, as the handshake reads
// from the client socket, and checks what it answers.
#include <cstdlib>

#include "masque/core/text.hpp"
#include "masque/engine/socks5.hpp"

using namespace masque;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  engine::Socks5Parser parser;
  std::size_t off = 0;
  for (;;) {
    const std::size_t want = parser.want();
    if (want == 0 || want > 255) std::abort();
    if (size - off < want) return 0;  // the client would still owe bytes
    auto step = parser.feed({data + off, want});
    off += want;
    if (step.reply.size() != 0 && step.reply.size() != 2 && step.reply.size() != 10) std::abort();
    if (!step.done) continue;
    if (parser.want() != 0) std::abort();
    if (*step.done) {
      if (auto* c = std::get_if<engine::SocksRequest::Connect>(&(*step.done)->value)) {
        const auto text = c->target.display();
        if (text.empty()) std::abort();
        if (auto* hp = c->target.host_port()) {
          // Host names come out as valid UTF-8: a second pass changes nothing.
          const auto again =
              core::utf8_lossy({reinterpret_cast<const std::uint8_t*>(hp->host.data()), hp->host.size()});
          if (again != hp->host) std::abort();
        }
      }
    } else if (step.done->error().display().empty()) {
      std::abort();
    }
    return 0;
  }
}
