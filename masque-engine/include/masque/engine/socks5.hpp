#pragma once
// The SOCKS5 handshake of the local proxy (RFC 1928, no authentication): greeting, method
// selection, request and the replies. The wire rules live in Socks5Parser, a pure step machine
// that asks for one field at a time; socks5_handshake feeds it from the client stream and takes
// no byte off it that was sent after the request.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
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
    Version,         // greeting VER
    MethodCount,     // NMETHODS
    Methods,         // the method bytes
    RequestVersion,  // request VER
    Command,         // CMD
    Reserved,        // RSV, ignored
    AddressType,     // ATYP
    Ipv4,            // 4 address bytes
    DomainLength,    // length of the host name
    Domain,          // host name bytes
    Ipv6,            // 16 address bytes
    Port,            // DST.PORT, network byte order
    Done,            // handshake over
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

namespace detail {

// Reads exactly the buffer's size. On a TCP socket (non-blocking for synchronous calls) bytes
// that are already there are read at once, without a round through the scheduler.
template <class Stream>
asio::awaitable<core::SystemError> read_field(Stream& stream, asio::mutable_buffer buf) {
  if constexpr (std::is_same_v<Stream, asio::ip::tcp::socket>) {
    std::size_t got = 0;
    while (got < buf.size()) {
      core::SystemError ec;
      got += stream.read_some(buf + got, ec);
      if (core::would_block(ec)) {
        auto [wec] = co_await stream.async_wait(asio::socket_base::wait_read, core::use_nothrow);
        if (wec) co_return wec;
      } else if (ec) {
        co_return ec;
      }
    }
    co_return core::SystemError{};
  } else {
    auto [ec, n] = co_await asio::async_read(stream, buf, core::use_nothrow);
    co_return ec;
  }
}

// Writes the whole buffer; on a TCP socket first without a round through the scheduler.
template <class Stream>
asio::awaitable<core::SystemError> write_reply(Stream& stream, asio::const_buffer buf) {
  if constexpr (std::is_same_v<Stream, asio::ip::tcp::socket>) {
    core::SystemError ec;
    const std::size_t n = stream.write_some(buf, ec);
    if (!ec && n == buf.size()) co_return core::SystemError{};
    if (ec && !core::would_block(ec)) co_return ec;
    buf += n;
  }
  auto [ec, sent] = co_await asio::async_write(stream, buf, core::use_nothrow);
  co_return ec;
}

// Writes the step's reply and returns the outcome when the step ends the handshake.
template <class Stream>
asio::awaitable<std::optional<core::Result<SocksRequest>>> take_step(Stream& stream, Socks5Parser::Step step) {
  if (!step.reply.empty()) {
    const auto wec = co_await write_reply(stream, asio::buffer(step.reply.data(), step.reply.size()));
    if (wec && step.write_error_counts) co_return core::Result<SocksRequest>(core::fail(core::TunnelError::io(wec)));
  }
  co_return std::move(step.done);
}

}  // namespace detail

// Runs the handshake on `stream` (an Asio async read/write stream). A TCP socket is left in
// non-blocking mode for synchronous calls.
template <class Stream>
asio::awaitable<core::Result<SocksRequest>> socks5_handshake(Stream& stream) {
  constexpr bool tcp = std::is_same_v<Stream, asio::ip::tcp::socket>;
  if constexpr (tcp) {
    core::SystemError ec;
    stream.non_blocking(true, ec);
    if (ec) co_return core::fail(core::TunnelError::io(ec));
  }
  Socks5Parser parser;
  std::array<std::uint8_t, 255> field{};
  // Holds a greeting and a request of any size.
  [[maybe_unused]] std::array<std::uint8_t, 512> seen{};
  for (;;) {
    if constexpr (tcp) {
      // A TCP socket is peeked at, every field that is whole there is fed, and exactly those bytes
      // are then taken off it: two system calls per message instead of one per field, and a byte
      // sent after the request stays in the socket.
      core::SystemError ec;
      const std::size_t n = stream.receive(asio::buffer(seen), asio::socket_base::message_peek, ec);
      if (core::would_block(ec)) {
        auto [wec] = co_await stream.async_wait(asio::socket_base::wait_read, core::use_nothrow);
        if (wec) co_return core::fail(core::TunnelError::io(wec));
        continue;
      }
      if (ec) co_return core::fail(core::TunnelError::io(ec));
      std::size_t fed = 0;
      std::optional<core::Result<SocksRequest>> done;
      while (!done && fed + parser.want() <= n) {
        const std::size_t want = parser.want();
        done = co_await detail::take_step(stream, parser.feed(std::span<const std::uint8_t>(seen.data() + fed, want)));
        fed += want;
      }
      if (fed > 0) {
        if (auto rec = co_await detail::read_field(stream, asio::buffer(seen.data(), fed)); rec) {
          co_return core::fail(core::TunnelError::io(rec));
        }
      }
      if (done) co_return std::move(*done);
      // With nothing left the next peek waits; with part of a field there, readiness would report
      // it again at once, so that field is read exactly below.
      if (n == fed) continue;
    }
    const std::size_t want = parser.want();
    if (auto rec = co_await detail::read_field(stream, asio::buffer(field.data(), want)); rec) {
      co_return core::fail(core::TunnelError::io(rec));
    }
    auto done = co_await detail::take_step(stream, parser.feed(std::span<const std::uint8_t>(field.data(), want)));
    if (done) co_return std::move(*done);
  }
}

}  // namespace masque::engine
