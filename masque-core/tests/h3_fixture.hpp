#pragma once
// Real peers for the HTTP/3 tests: the masque-node process and an in-process TCP echo server
// it is mapped to, both on loopback with ports read back.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "masque/core/h3_client.hpp"
#include "masque/core/tls.hpp"
#include "masque/testing/io.hpp"
#include "masque/testing/peers.hpp"
#include "masque/testing/process.hpp"

namespace masque::core::test {

// Echoes every byte back and half-closes after the client did.
class EchoServer {
 public:
  explicit EchoServer(const asio::any_io_executor& ex);
  ~EchoServer();
  std::uint16_t port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
};

// The masque-node this build made, with an HTTP/3 listener on 127.0.0.1:0 and a record file;
// `other_cert` gives it the unrelated CA's certificate.
class NodeProcess : public testing::NodeProcess {
 public:
  explicit NodeProcess(std::vector<std::string> extra, bool other_cert = false);
  SocketAddr addr() const { return {asio::ip::make_address("127.0.0.1"), port()}; }
};

// An HTTP/3 node client for `node` with the test CA (or skip-verify), bound to 0.0.0.0:0.
std::shared_ptr<NodeClient> make_client(const asio::any_io_executor& ex, SocketAddr node,
                                        std::string server_name = "127.0.0.1",
                                        std::optional<ProxyCredential> cred = std::nullopt, bool alternate = false,
                                        bool insecure = false, std::string ca_pem = {});

// Sends `data` in chunks on the stream, then finishes; receives until the end and returns all.
asio::awaitable<std::string> round_trip(TunnelStream stream, std::string data, std::size_t chunk = 16384);

// A recognisable byte pattern of `n` bytes, different per `seed`.
std::string pattern(std::size_t n, unsigned seed);

}  // namespace masque::core::test
