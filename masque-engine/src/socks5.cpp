// Socks5Parser's steps, one state per wire field, with the replies and the error texts; a domain
// name is taken as lossy UTF-8.
#include "masque/engine/socks5.hpp"

#include "masque/core/text.hpp"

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

}  // namespace

std::array<std::uint8_t, 10> socks5_reply(std::uint8_t code) {
  return {VERSION, code, 0x00, ATYP_IPV4, 0, 0, 0, 0, 0, 0};
}

// Ends the handshake with an error and no reply; callers that owe the client an answer add it to
// the returned step.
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

// f must hold exactly the bytes last asked for through want_: the address cases copy all of f into
// fixed-size arrays, and other cases index it unchecked.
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
      // Not checked until finish_request, so an unsupported command is answered after the whole
      // request has been read.
      command_ = f[0];
      return next(State::Reserved, 1);
    case State::Reserved:
      return next(State::AddressType, 1);
    case State::AddressType:
      switch (f[0]) {
        case ATYP_IPV4:
          return next(State::Ipv4, 4);
        case ATYP_DOMAIN:
          return next(State::DomainLength, 1);
        case ATYP_IPV6:
          return next(State::Ipv6, 16);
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
      host_ = core::utf8_lossy(f);
      return next(State::Port, 2);
    case State::Port:
      // Network byte order: 0x01 0xBB gives 256 + 187 = 443.
      return finish_request(static_cast<std::uint16_t>((f[0] << 8) | f[1]));
    case State::Done:
      break;
  }
  core::fatal_bug("socks5 parser fed after the end of the handshake");
}

Socks5Parser::Step Socks5Parser::finish_request(std::uint16_t port) {
  state_ = State::Done;
  want_ = 0;
  // ip_ is set only by the two address states, so its absence means that a domain was read into
  // host_.
  core::TargetAddr target =
      ip_ ? core::TargetAddr(core::SocketAddr(*ip_, port)) : core::TargetAddr(std::move(host_), port);
  switch (command_) {
    case CMD_CONNECT: {
      // Success is reported once the request is parsed; nothing here has contacted the target yet.
      reply_ = socks5_reply(SOCKS5_SUCCEEDED);
      Step step;
      step.reply = reply_;
      step.done = core::Result<SocksRequest>(SocksRequest{SocksRequest::Connect{std::move(target)}});
      return step;
    }
    case CMD_UDP_ASSOCIATE: {
      // No reply is set: the client has to be told a relay address, which the parser does not
      // know.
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
