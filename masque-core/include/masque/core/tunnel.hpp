#pragma once
// The shared tunnel types: destinations, the node credential, sessions and the streams and
// flows opened through them. HTTP/3 (h3_client.hpp) and HTTP/2 (h2_client.hpp) implement the
// abstract classes; the padding layer wraps the halves; the proxy uses only what is here.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "masque/core/asio.hpp"
#include "masque/core/bytes.hpp"
#include "masque/core/error.hpp"

namespace masque::core {

// An IP address and port. Used for TCP targets and node addresses (UDP and TCP alike).
using SocketAddr = asio::ip::tcp::endpoint;

// "1.2.3.4:443" or "[2001:db8::1]:443".
std::string to_string(const SocketAddr& addr);
// "255.255.255.255:65535" at the longest.
inline constexpr std::size_t V4_SOCKET_TEXT_MAX = 21;
// The text of an IPv4 socket address, written to `out`; returns its length. Log lines format
// addresses this way without building a string.
std::size_t v4_socket_text(const SocketAddr& addr, std::span<char, V4_SOCKET_TEXT_MAX> out);
// The address alone: "1.2.3.4" or "2001:db8::1" (no brackets).
std::string ip_to_string(const asio::ip::address& ip);
// Parses the literal forms "IPv4:port" and "[IPv6]:port"; host names are not accepted.
std::optional<SocketAddr> parse_socket_addr(std::string_view text);

struct HostPort {
  std::string host;
  std::uint16_t port = 0;
  friend bool operator==(const HostPort&, const HostPort&) = default;
};

// Destination of a tunnelled flow: a socket address or a host name with a port.
class TargetAddr {
 public:
  TargetAddr(SocketAddr addr) : v_(addr) {}
  TargetAddr(HostPort hp) : v_(std::move(hp)) {}
  TargetAddr(std::string host, std::uint16_t port) : v_(HostPort{std::move(host), port}) {}

  bool is_socket_addr() const { return std::holds_alternative<SocketAddr>(v_); }
  const SocketAddr* socket_addr() const { return std::get_if<SocketAddr>(&v_); }
  const HostPort* host_port() const { return std::get_if<HostPort>(&v_); }
  std::uint16_t port() const;

  // Also the CONNECT authority: "1.2.3.4:443", "[2001:db8::1]:443", "host:443"; a host name
  // that parses as an IPv6 address is put in brackets.
  std::string display() const;

  friend bool operator==(const TargetAddr&, const TargetAddr&) = default;

 private:
  std::variant<SocketAddr, HostPort> v_;
};

// Why `host` (a name or an IP literal) cannot stand in a CONNECT authority or a connect-udp
// path, if it cannot: it is empty, or holds a character that URIs never carry unescaped in a
// host (controls, space, non-ASCII, any of /?#@[]\"<>{}|^`).
std::optional<std::string> host_problem(std::string_view host);
// The same for a whole authority, "host:port" or "[IPv6]:port"; the port must be a number.
std::optional<std::string> authority_problem(std::string_view authority);

// Request header that carries the credential on every CONNECT.
inline constexpr std::string_view PROXY_AUTHORIZATION = "proxy-authorization";

// The node credential, presented as Basic proxy authorization. It has no formatter on
// purpose: it must never reach a log line.
struct ProxyCredential {
  std::string user;
  std::string password;
  // "Basic " + base64("user:password").
  std::string basic_header_value() const;
};

class TunnelSendHalf {
 public:
  virtual ~TunnelSendHalf() = default;
  // Completes when the bytes have been accepted by the stream (within its bounded queue).
  virtual asio::awaitable<Result<void>> send(Bytes data) = 0;
  // Like send, for bytes valid only during this call (a buffer other tasks reuse): they are
  // read before it returns. A sender that encodes them into a new buffer anyway reads them in
  // place instead of taking a copy first.
  virtual asio::awaitable<Result<void>> send_copy(std::span<const std::uint8_t> data) {
    return send(Bytes::copy(data));
  }
  // Ends the sending direction.
  virtual asio::awaitable<Result<void>> finish() = 0;
  // The padding frame length of a sender that pads what it sends (0: none). Such a sender
  // takes frames laid out already (a PaddedReadRoom's) through send_frames.
  virtual std::size_t frame_len() const { return 0; }
  virtual asio::awaitable<Result<void>> send_frames(Bytes frames) { return send(std::move(frames)); }
};

class TunnelRecvHalf {
 public:
  virtual ~TunnelRecvHalf() = default;
  // The next non-empty chunk, std::nullopt at the clean end of the stream, or an error.
  virtual asio::awaitable<Result<std::optional<Bytes>>> recv() = 0;
  // A non-empty chunk that is already in memory, taken without waiting; std::nullopt when only
  // recv() can tell what comes next (more data, the end or an error). Lets a relay gather
  // chunks into one write.
  virtual std::optional<Bytes> try_recv() { return std::nullopt; }
};

// One CONNECT stream, owned by its opener until split into halves.
class TunnelStream {
 public:
  TunnelStream(std::unique_ptr<TunnelSendHalf> send, std::unique_ptr<TunnelRecvHalf> recv,
               asio::any_io_executor home = {})
      : send_(std::move(send)), recv_(std::move(recv)), home_(std::move(home)) {}
  std::pair<std::unique_ptr<TunnelSendHalf>, std::unique_ptr<TunnelRecvHalf>> split() && {
    return {std::move(send_), std::move(recv_)};
  }
  // Where the stream's session runs; its halves are cheapest to use from there. Empty when
  // it does not matter.
  const asio::any_io_executor& home() const { return home_; }

 private:
  std::unique_ptr<TunnelSendHalf> send_;
  std::unique_ptr<TunnelRecvHalf> recv_;
  asio::any_io_executor home_;
};

// One connect-udp flow, shared between the tasks that send on it and the readers that
// receive from it. A send never waits for a receive in progress; concurrent receivers take
// turns.
class UdpFlow {
 public:
  virtual ~UdpFlow() = default;
  virtual asio::awaitable<Result<void>> send(std::span<const std::uint8_t> payload) = 0;
  // One UDP payload, std::nullopt at the end of the flow, or an error.
  virtual asio::awaitable<Result<std::optional<Bytes>>> recv() = 0;
  // Whether the flow is known to carry nothing more (its connection has ended). Read from any
  // thread; a flow that cannot tell says false, and its reader finds out.
  virtual bool ended() const { return false; }
};

enum class Transport { H3, H2 };

// Why an HTTP/3 session opens no connect-udp flow of its own.
inline constexpr std::string_view NO_H3_DATAGRAMS_TEXT =
    "the node offers no HTTP/3 datagrams (SETTINGS_H3_DATAGRAM and SETTINGS_ENABLE_CONNECT_PROTOCOL)";

// An established tunnel to one node. Shared (std::shared_ptr) between the engine and every
// task that opens streams or flows through it; any number of opens may run at once, from any
// executor. The connection is driven by a task of its own.
class TunnelSession {
 public:
  virtual ~TunnelSession() = default;
  virtual Transport transport() const = 0;
  virtual asio::awaitable<Result<TunnelStream>> open_stream(TargetAddr target) = 0;
  // Whether the node's limit on concurrent streams held back the last open, with no new
  // credit since. Explains an open that got no answer.
  virtual bool awaiting_stream_credit() const { return false; }
  // Streams and flows of this session that are still open: the node gives its stream credit
  // back as they close.
  virtual std::size_t streams_open() const { return 0; }
  // Whether the connection has ended for good, so that nothing opens on it any more; false
  // while the session cannot tell.
  virtual bool ended() const { return false; }
  // A count that grows whenever the node sends anything on this connection: an open that got
  // no answer while it grew waited on its target, not on a dead connection. Read from any thread.
  virtual std::uint64_t heard() const { return 0; }
  // Whether open_udp carries UDP on this connection itself: HTTP/2 always does, HTTP/3 when the
  // node's SETTINGS offer HTTP/3 datagrams (it waits for them).
  virtual asio::awaitable<Result<bool>> carries_udp() = 0;
  // The authority of connect-udp requests when the session knows it itself (an HTTP/3 session:
  // its node's address); otherwise the engine supplies it.
  virtual std::optional<std::string> udp_authority() const { return std::nullopt; }
  // A connect-udp flow to host:port, named to the node as `authority`.
  virtual asio::awaitable<Result<std::shared_ptr<UdpFlow>>> open_udp(std::string authority, std::string host,
                                                                     std::uint16_t port) = 0;
};

}  // namespace masque::core

template <>
struct fmt::formatter<masque::core::SocketAddr> : fmt::formatter<std::string_view> {
  auto format(const masque::core::SocketAddr& a, fmt::format_context& ctx) const {
    if (a.address().is_v4()) {
      std::array<char, masque::core::V4_SOCKET_TEXT_MAX> text;
      return fmt::formatter<std::string_view>::format({text.data(), masque::core::v4_socket_text(a, text)}, ctx);
    }
    return fmt::formatter<std::string_view>::format(masque::core::to_string(a), ctx);
  }
};
template <>
struct fmt::formatter<masque::core::TargetAddr> : fmt::formatter<masque::core::SocketAddr> {
  auto format(const masque::core::TargetAddr& t, fmt::format_context& ctx) const {
    if (const auto* a = t.socket_addr()) return fmt::formatter<masque::core::SocketAddr>::format(*a, ctx);
    return fmt::formatter<std::string_view>::format(t.display(), ctx);
  }
};
