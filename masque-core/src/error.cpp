// The display texts of every TunnelError kind, and fatal_bug: the message to stderr, then abort.
#include "masque/core/error.hpp"

#include <cstdio>
#include <cstdlib>

namespace masque::core {

std::string TunnelError::display() const {
  switch (kind_) {
    case TunnelErrorKind::Io:
      return fmt::format("io error: {}", detail_);
    case TunnelErrorKind::QuicConnect:
      return fmt::format("quic connect failed: {}", detail_);
    case TunnelErrorKind::QuicConnection:
      return fmt::format("quic connection lost: {}", detail_);
    case TunnelErrorKind::H3Stream:
      return fmt::format("http/3 stream error: {}", detail_);
    case TunnelErrorKind::H3Connection:
      return fmt::format("http/3 connection error: {}", detail_);
    case TunnelErrorKind::Tls:
      return fmt::format("tls error: {}", detail_);
    case TunnelErrorKind::InvalidTarget:
      return fmt::format("invalid target address: {}", detail_);
    case TunnelErrorKind::UnexpectedStatus:
      // The one kind that prints the numeric status_ and leaves detail_ out.
      return fmt::format("proxy returned unexpected status: {}", status_);
    case TunnelErrorKind::Other:
      return detail_;
  }
  // Reached only by a value outside the enumerators listed above.
  return detail_;
}

void fatal_bug(std::string_view message) {
  // The precision bounds the read, since a string_view need not end in a null.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace masque::core
