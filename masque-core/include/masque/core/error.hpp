#pragma once
// TunnelError: the error of every tunnel-core operation. The display texts are part of the
// system's behaviour (they reach log lines), so they live here and nowhere else.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/system/error_code.hpp>
#include <fmt/format.h>

namespace masque::core {

enum class TunnelErrorKind {
  Io,                // socket, TLS stream or bind failure
  QuicConnect,       // the QUIC stack refused to start a connection
  QuicConnection,    // QUIC handshake or connection failure
  H3Stream,          // HTTP/3 stream failure
  H3Connection,      // HTTP/3 connection failure
  Tls,               // TLS library failure
  InvalidTarget,     // a target, authority or server name that does not parse
  UnexpectedStatus,  // the node answered outside 2xx
  Other,             // anything else; displays as its text alone
};

class TunnelError {
 public:
  static TunnelError io(const boost::system::error_code& ec) {
    return TunnelError(TunnelErrorKind::Io, ec.message(), 0, ec);
  }
  static TunnelError io(const std::error_code& ec) { return TunnelError(TunnelErrorKind::Io, ec.message(), 0, {}); }
  static TunnelError io(std::string text) { return TunnelError(TunnelErrorKind::Io, std::move(text), 0, {}); }
  static TunnelError quic_connect(std::string text) {
    return TunnelError(TunnelErrorKind::QuicConnect, std::move(text));
  }
  static TunnelError quic_connection(std::string text) {
    return TunnelError(TunnelErrorKind::QuicConnection, std::move(text));
  }
  static TunnelError h3_stream(std::string text) { return TunnelError(TunnelErrorKind::H3Stream, std::move(text)); }
  static TunnelError h3_connection(std::string text) {
    return TunnelError(TunnelErrorKind::H3Connection, std::move(text));
  }
  static TunnelError tls(std::string text) { return TunnelError(TunnelErrorKind::Tls, std::move(text)); }
  static TunnelError invalid_target(std::string text) {
    return TunnelError(TunnelErrorKind::InvalidTarget, std::move(text));
  }
  static TunnelError unexpected_status(std::uint16_t status) {
    return TunnelError(TunnelErrorKind::UnexpectedStatus, {}, status);
  }
  static TunnelError other(std::string text) { return TunnelError(TunnelErrorKind::Other, std::move(text)); }

  TunnelErrorKind kind() const { return kind_; }
  // The carried text (empty for UnexpectedStatus).
  const std::string& detail() const { return detail_; }
  std::uint16_t status() const { return status_; }
  // The original error code of an Io error made from one (empty otherwise).
  const boost::system::error_code& code() const { return code_; }

  std::string display() const;

 private:
  TunnelError(TunnelErrorKind kind, std::string detail, std::uint16_t status = 0, boost::system::error_code code = {})
      : kind_(kind), detail_(std::move(detail)), status_(status), code_(code) {}

  TunnelErrorKind kind_;
  std::string detail_;
  std::uint16_t status_;
  boost::system::error_code code_;
};

template <class T>
using Result = std::expected<T, TunnelError>;

inline std::unexpected<TunnelError> fail(TunnelError e) { return std::unexpected(std::move(e)); }

// Stops the process on a programming error (a constant that does not parse, an impossible
// configuration). Never used for input from the network or the user.
[[noreturn]] void fatal_bug(std::string_view message);

}  // namespace masque::core

template <>
struct fmt::formatter<masque::core::TunnelError> : fmt::formatter<std::string_view> {
  auto format(const masque::core::TunnelError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.display(), ctx);
  }
};
