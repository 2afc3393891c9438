#include "masque/engine/socks5.hpp"

namespace masque::engine {

namespace {

using core::TunnelError;

constexpr std::string_view NOT_SOCKS5 = "not socks5 (version {:#x})";
constexpr std::string_view NO_AUTH_METHODS = "socks5: no auth methods offered";
constexpr std::string_view CLIENT_REQUIRES_AUTH = "socks5: client requires auth";
constexpr std::string_view BAD_REQUEST_VERSION = "socks5: bad request version";
constexpr std::string_view UNKNOWN_ADDRESS_TYPE = "socks5: unknown address type {:#x}";
constexpr std::string_view EMPTY_DOMAIN = "socks5: empty domain";
constexpr std::string_view UNSUPPORTED_COMMAND = "socks5: unsupported command";

constexpr std::uint8_t VERSION = 0x05;
constexpr std::uint8_t METHOD_NO_AUTH = 0x00;
constexpr std::uint8_t CMD_CONNECT = 0x01;
constexpr std::uint8_t CMD_UDP_ASSOCIATE = 0x03;
constexpr std::uint8_t ATYP_IPV4 = 0x01;
constexpr std::uint8_t ATYP_DOMAIN = 0x03;
constexpr std::uint8_t ATYP_IPV6 = 0x04;

constexpr std::array<std::uint8_t, 2> METHOD_ACCEPTED = {VERSION, METHOD_NO_AUTH};
constexpr std::array<std::uint8_t, 2> METHOD_REFUSED = {VERSION, 0xFF};

constexpr char32_t REPLACEMENT = U'\uFFFD';

void append_utf8(std::string& out, char32_t c) {
  // Only used for U+FFFD here.
  out += static_cast<char>(0xE0 | (c >> 12));
  out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  out += static_cast<char>(0x80 | (c & 0x3F));
}

}  // namespace

std::array<std::uint8_t, 10> socks5_reply(std::uint8_t code) {
  return {VERSION, code, 0x00, ATYP_IPV4, 0, 0, 0, 0, 0, 0};
}

std::string utf8_lossy(std::span<const std::uint8_t> s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const std::uint8_t b = s[i];
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    // Length of the sequence and the allowed range of its second byte (no overlong forms, no
    // surrogates, nothing above U+10FFFF).
    std::size_t len = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    }
    // Count the valid prefix; an invalid one is replaced as a whole (its maximal subpart).
    std::size_t ok = len == 0 ? 0 : 1;
    while (ok > 0 && ok < len && i + ok < s.size()) {
      const std::uint8_t c = s[i + ok];
      const bool valid = ok == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
      if (!valid) break;
      ++ok;
    }
    if (len != 0 && ok == len) {
      out.append(reinterpret_cast<const char*>(s.data() + i), len);
      i += len;
    } else {
      append_utf8(out, REPLACEMENT);
      i += std::max<std::size_t>(ok, 1);
    }
  }
  return out;
}

Socks5Parser::Step Socks5Parser::stop(std::string text) {
  state_ = State::Done;
  want_ = 0;
  Step step;
  step.done = core::Result<SocksRequest>(core::fail(TunnelError::other(std::move(text))));
  return step;
}

Socks5Parser::Step Socks5Parser::next(State s, std::size_t want) {
  state_ = s;
  want_ = want;
  return {};
}

Socks5Parser::Step Socks5Parser::feed(std::span<const std::uint8_t> f) {
  switch (state_) {
    case State::Version:
      if (f[0] != VERSION) {
        return stop(fmt::format(NOT_SOCKS5, f[0]));
      }
      return next(State::MethodCount, 1);
    case State::MethodCount:
      if (f[0] == 0) {
        return stop(std::string(NO_AUTH_METHODS));
      }
      return next(State::Methods, f[0]);
    case State::Methods:
      if (std::find(f.begin(), f.end(), METHOD_NO_AUTH) == f.end()) {
        auto step = stop(std::string(CLIENT_REQUIRES_AUTH));
        step.reply = METHOD_REFUSED;
        step.write_error_counts = false;
        return step;
      } else {
        auto step = next(State::RequestVersion, 1);
        step.reply = METHOD_ACCEPTED;
        return step;
      }
    case State::RequestVersion:
      if (f[0] != VERSION) {
        return stop(std::string(BAD_REQUEST_VERSION));
      }
      return next(State::Command, 1);
    case State::Command:
      command_ = f[0];
      return next(State::Reserved, 1);
    case State::Reserved:
      return next(State::AddressType, 1);
    case State::AddressType:
      switch (f[0]) {
        case ATYP_IPV4: return next(State::Ipv4, 4);
        case ATYP_DOMAIN: return next(State::DomainLength, 1);
        case ATYP_IPV6: return next(State::Ipv6, 16);
        default:
          return stop(fmt::format(UNKNOWN_ADDRESS_TYPE, f[0]));
      }
    case State::DomainLength:
      if (f[0] == 0) {
        return stop(std::string(EMPTY_DOMAIN));
      }
      return next(State::Domain, f[0]);
    case State::Ipv4: {
      asio::ip::address_v4::bytes_type b;
      std::copy(f.begin(), f.end(), b.begin());
      ip_ = asio::ip::address_v4(b);
      return next(State::Port, 2);
    }
    case State::Ipv6: {
      asio::ip::address_v6::bytes_type b;
      std::copy(f.begin(), f.end(), b.begin());
      ip_ = asio::ip::address_v6(b);
      return next(State::Port, 2);
    }
    case State::Domain:
      host_ = utf8_lossy(f);
      return next(State::Port, 2);
    case State::Port:
      return finish_request(static_cast<std::uint16_t>((f[0] << 8) | f[1]));
    case State::Done:
      break;
  }
  core::fatal_bug("socks5 parser fed after the end of the handshake");
}

Socks5Parser::Step Socks5Parser::finish_request(std::uint16_t port) {
  state_ = State::Done;
  want_ = 0;
  core::TargetAddr target =
      ip_ ? core::TargetAddr(core::SocketAddr(*ip_, port)) : core::TargetAddr(std::move(host_), port);
  switch (command_) {
    case CMD_CONNECT: {
      reply_ = socks5_reply(SOCKS5_SUCCEEDED);
      Step step;
      step.reply = reply_;
      step.done = core::Result<SocksRequest>(SocksRequest{SocksRequest::Connect{std::move(target)}});
      return step;
    }
    case CMD_UDP_ASSOCIATE: {
      Step step;
      step.done = core::Result<SocksRequest>(SocksRequest{SocksRequest::UdpAssociate{}});
      return step;
    }
    default: {
      reply_ = socks5_reply(SOCKS5_COMMAND_NOT_SUPPORTED);
      auto step = stop(std::string(UNSUPPORTED_COMMAND));
      step.reply = reply_;
      return step;
    }
  }
}

}  // namespace masque::engine
