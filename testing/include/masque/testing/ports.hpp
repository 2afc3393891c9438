#pragma once
// HeldPort: a loopback TCP port kept from everyone else until a peer we start binds it.

#include <cstdint>
#include <string_view>

#include "masque/core/asio.hpp"

namespace masque::testing {

// A TCP port for a peer that cannot report one it bound itself (squid, nghttpx). A socket bound
// to it with SO_REUSEADDR that never listens holds it: Linux gives it to no other bind(0) and no
// outgoing connection, while a peer that binds with SO_REUSEADDR too (squid and nghttpx do) can
// still bind and listen on it. Keep the object at least until the peer listens; picking a port
// and closing it before the peer starts lets another process take it in between.
class HeldPort {
 public:
  explicit HeldPort(std::string_view ip = "127.0.0.1") : socket_(io_) {
    const asio::ip::tcp::endpoint ep(asio::ip::make_address(ip), 0);
    socket_.open(ep.protocol());
    socket_.set_option(asio::socket_base::reuse_address(true));
    socket_.bind(ep);
    port_ = socket_.local_endpoint().port();
  }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
  std::uint16_t port_ = 0;
};

}  // namespace masque::testing
