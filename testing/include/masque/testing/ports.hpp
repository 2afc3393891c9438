#pragma once
// Loopback TCP ports held by sockets that are bound and never listen: ClosedPorts refuse every
// connection, and a HeldPort waits for a peer we start to take it over.

#include <cstdint>
#include <string_view>
#include <vector>

#include "masque/core/asio.hpp"

namespace masque::testing {

// A socket bound to a free port of `ip` that never listens: Linux gives that port to no other
// bind(0) and no outgoing connection while it lives. With `reuse_address`, a peer that binds
// with SO_REUSEADDR too can still bind and listen on it.
inline asio::ip::tcp::socket bound_not_listening(asio::io_context& io, std::string_view ip, bool reuse_address) {
  asio::ip::tcp::socket s(io);
  const asio::ip::tcp::endpoint ep(asio::ip::make_address(ip), 0);
  s.open(ep.protocol());
  if (reuse_address) s.set_option(asio::socket_base::reuse_address(true));
  s.bind(ep);
  return s;
}

// Ports that refuse connections while this object lives, and that no other process can take
// meanwhile.
class ClosedPorts {
 public:
  std::uint16_t take(std::string_view ip = "127.0.0.1") {
    held_.push_back(bound_not_listening(io_, ip, false));
    return held_.back().local_endpoint().port();
  }

 private:
  asio::io_context io_;
  std::vector<asio::ip::tcp::socket> held_;
};

// A TCP port for a peer that cannot report one it bound itself (squid, nghttpx), which binds with
// SO_REUSEADDR as they do. Keep the object at least until the peer listens; picking a port and
// closing it before the peer starts lets another process take it in between.
class HeldPort {
 public:
  explicit HeldPort(std::string_view ip = "127.0.0.1") : socket_(bound_not_listening(io_, ip, true)) {}
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;

  std::uint16_t port() const { return socket_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
};

}  // namespace masque::testing
