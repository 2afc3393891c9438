#pragma once
// The SOCKS5 handshake of the local proxy (RFC 1928, no authentication): greeting, method
// selection, request and the replies. The wire rules live in Socks5Parser, a pure step machine
// that asks for one field at a time; socks5_handshake feeds it from the client stream, reading
// each field exactly, so that no byte sent after the request is consumed.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "masque/core/asio.hpp"
#include "masque/core/error.hpp"
#include "masque/core/tunnel.hpp"

namespace masque::engine {

struct SocksRequest {
  // CONNECT: the success reply has been written.
  struct Connect {
    core::TargetAddr target;
    friend bool operator==(const Connect&, const Connect&) = default;
  };
  // UDP ASSOCIATE: nothing has been written after the method selection.
  struct UdpAssociate {
    friend bool operator==(const UdpAssociate&, const UdpAssociate&) = default;
  };
  std::variant<Connect, UdpAssociate> value;
  friend bool operator==(const SocksRequest&, const SocksRequest&) = default;
};

inline constexpr std::uint8_t SOCKS5_SUCCEEDED = 0x00;
inline constexpr std::uint8_t SOCKS5_COMMAND_NOT_SUPPORTED = 0x07;

// Version 5, `code`, reserved, IPv4 address 0.0.0.0, port 0.
std::array<std::uint8_t, 10> socks5_reply(std::uint8_t code);

// Text with each invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::span<const std::uint8_t> bytes);

class Socks5Parser {
 public:
  struct Step {
    // Bytes to write to the client before anything else (empty: nothing).
    std::span<const std::uint8_t> reply;
    // A failed write of `reply` ends the handshake with that Io error; when false the outcome
    // in `done` stands regardless.
    bool write_error_counts = true;
    // Set when the handshake ends with this step.
    std::optional<core::Result<SocksRequest>> done;
  };

  // Size of the next field to read (at least 1 until a step has returned `done`).
  std::size_t want() const { return want_; }
  // Takes exactly want() bytes.
  Step feed(std::span<const std::uint8_t> field);

 private:
  enum class State {
    Version,        // greeting VER
    MethodCount,    // NMETHODS
    Methods,        // the method bytes
    RequestVersion, // request VER
    Command,        // CMD
    Reserved,       // RSV, ignored
    AddressType,    // ATYP
    Ipv4,           // 4 address bytes
    DomainLength,   // length of the host name
    Domain,         // host name bytes
    Ipv6,           // 16 address bytes
    Port,           // DST.PORT, network byte order
    Done,           // handshake over
  };

  Step next(State s, std::size_t want);
  Step stop(std::string text);
  Step finish_request(std::uint16_t port);

  State state_ = State::Version;
  std::size_t want_ = 1;
  std::uint8_t command_ = 0;
  // The address of address types 1 and 4; a host name otherwise.
  std::optional<asio::ip::address> ip_;
  std::string host_;
  std::array<std::uint8_t, 10> reply_{};
};

// Runs the handshake on `stream` (an Asio async read/write stream).
template <class Stream>
asio::awaitable<core::Result<SocksRequest>> socks5_handshake(Stream& stream) {
  Socks5Parser parser;
  std::array<std::uint8_t, 255> field{};
  for (;;) {
    const std::size_t n = parser.want();
    auto [rec, got] = co_await asio::async_read(stream, asio::buffer(field.data(), n), core::use_nothrow);
    if (rec) co_return core::fail(core::TunnelError::io(rec));
    auto step = parser.feed(std::span<const std::uint8_t>(field.data(), got));
    if (!step.reply.empty()) {
      auto [wec, sent] = co_await asio::async_write(
          stream, asio::buffer(step.reply.data(), step.reply.size()), core::use_nothrow);
      if (wec && step.write_error_counts) co_return core::fail(core::TunnelError::io(wec));
    }
    if (step.done) co_return std::move(*step.done);
  }
}

}  // namespace masque::engine
