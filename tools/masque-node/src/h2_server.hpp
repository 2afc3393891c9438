#pragma once
// The node's HTTP/2 side: nghttp2 over OpenSSL TLS, classic and four-field CONNECT with the
// padding framing, connect-udp with DATAGRAM capsules, Basic auth and the --h2-* fault switches.
// Authorization, --map and dialling come from NodeCommon, as on HTTP/3.

#include <expected>
#include <memory>
#include <string>

#include "common.hpp"

namespace masque::node {

class H2Server {
 public:
  // Loads the certificate, binds and starts accepting; the error text otherwise.
  static std::expected<std::shared_ptr<H2Server>, std::string> start(asio::io_context& io, asio::ip::tcp::endpoint addr,
                                                                     NodeCommon& common);
  ~H2Server();
  asio::ip::tcp::endpoint local() const;

  struct Impl;

 private:
  explicit H2Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace masque::node
