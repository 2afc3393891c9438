#pragma once
// The whole system on loopback for end-to-end tests: a control plane serving a bootstrap
// document (one node, its credential, the tunnel networks and domain suffixes), a masque-node,
// and masque-proxy created from that document; plus in-process target servers and curl.
//
// Routing of the default document: 127.0.0.2 (TUNNEL_IP) is a tunnel network, so targets
// listening there are reached through the tunnel; 127.0.0.1 goes direct; names under
// MESSENGER_SUFFIX go through the tunnel.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ssl.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "masque/core/asio.hpp"
#include "masque/testing/io.hpp"
#include "masque/testing/peers.hpp"
#include "masque/testing/process.hpp"

namespace masque::e2e {

using namespace std::chrono_literals;
using asio::ip::tcp;
using masque::testing::ChildProcess;
using masque::testing::TempDir;

inline constexpr std::string_view TUNNEL_IP = "127.0.0.2";
inline constexpr std::string_view DIRECT_IP = "127.0.0.1";
inline constexpr std::string_view MESSENGER_SUFFIX = "messenger.test";
inline constexpr std::string_view CONTROL_TOKEN = "e2e-token";

// Polls `cond` until it holds or `limit` passes.
inline bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
  return masque::testing::wait_until(cond, limit);
}

inline std::vector<nlohmann::json> read_json_lines(const std::filesystem::path& p) {
  std::vector<nlohmann::json> out;
  if (!std::filesystem::exists(p)) return out;
  std::stringstream ss(masque::testing::read_file(p));
  std::string line;
  while (std::getline(ss, line))
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  return out;
}

struct SystemOptions {
  // Padding frame length of tunnelled streams, given to both the node and the proxy (0 = off).
  std::uint64_t padding = 1300;
  std::vector<std::string> nets{std::string(TUNNEL_IP) + "/32"};
  std::vector<std::string> domain_suffixes{std::string(MESSENGER_SUFFIX)};
  // Extra masque-node flags: --map, --h3-blackhole, --padding, --record ...
  std::vector<std::string> node_args;
  // Extra masque-proxy flags: --padding N, --use-h2, --tunnel-all ...
  std::vector<std::string> proxy_args;
};

// control-plane + masque-node + masque-proxy, each with its files in one temporary folder.
class System {
 public:
  explicit System(SystemOptions o = {}) {
    const auto& pki = masque::testing::test_pki();
    node_ = std::make_unique<masque::testing::NodeProcess>(
        OLVEX_MASQUE_NODE_BIN,
        masque::testing::NodeOptions{
            concat({"--user", "e2e", "--password", "e2e-secret", "--padding", std::to_string(o.padding)}, o.node_args),
            masque::testing::NodeListen::Both, true});

    nlohmann::json doc;
    doc["nodes"] = {{{"name", "e2e-1"}, {"addr", node_->addr()}, {"ca_pem", pki.ca_text()}}};
    doc["key"] = {{"name", "e2e"}, {"secret", "e2e-secret"}};
    doc["route"] = {{"nets", o.nets}, {"domain_suffixes", o.domain_suffixes}};
    cp_ = std::make_unique<masque::testing::ControlPlane>(
        OLVEX_CONTROL_PLANE_BIN, masque::testing::ControlPlaneOptions{{"--token", std::string(CONTROL_TOKEN)}});
    cp_->set_bootstrap(doc);

    proxy_ = std::make_unique<ChildProcess>(
        OLVEX_MASQUE_PROXY_BIN,
        concat({"--listen", "127.0.0.1:0", "--bootstrap-url", cp_->url(), "--token", std::string(CONTROL_TOKEN),
                "--log-level", "debug", "--padding", std::to_string(o.padding)},
               o.proxy_args),
        std::vector<std::pair<std::string, std::string>>{}, dir_ / "proxy.err");
    const auto socks = proxy_->wait_listening("socks5");
    if (!socks) throw std::runtime_error("masque-proxy did not start: " + log("proxy.err"));
    socks_port_ = *socks;
  }

  std::uint16_t socks_port() const { return socks_port_; }
  // "127.0.0.1:P", for curl's --socks5 / --socks5-hostname.
  std::string socks() const { return fmt::format("127.0.0.1:{}", socks_port_); }
  const TempDir& dir() const { return dir_; }

  // What masque-proxy logged so far (stderr, every level from DEBUG).
  std::string proxy_log() const { return log("proxy.err"); }
  bool wait_proxy_log(std::string_view text, std::chrono::milliseconds limit = 10s) const {
    return wait_for([&] { return proxy_log().find(text) != std::string::npos; }, limit);
  }
  // What the node recorded of `event` ("connect", "end", "settings"), in order.
  std::vector<nlohmann::json> node_records(std::string_view event) const { return node_->records(event); }
  // Reports the control plane received, one JSON document per POST.
  std::vector<nlohmann::json> telemetry() const { return cp_->telemetry(); }
  // Waits for a report whose single sample satisfies `pred`.
  std::optional<nlohmann::json> wait_report(const std::function<bool(const nlohmann::json&)>& pred,
                                            std::chrono::milliseconds limit = 10s) const {
    std::optional<nlohmann::json> found;
    wait_for(
        [&] {
          for (const auto& doc : telemetry())
            if (pred(doc.at("reports").at(0))) return (found = doc, true);
          return false;
        },
        limit);
    return found;
  }

 private:
  static std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }
  std::string log(std::string_view name) const {
    const auto p = dir_ / name;
    return std::filesystem::exists(p) ? masque::testing::read_file(p) : std::string();
  }

  TempDir dir_;
  std::unique_ptr<masque::testing::NodeProcess> node_;
  std::unique_ptr<masque::testing::ControlPlane> cp_;
  std::unique_ptr<ChildProcess> proxy_;
  std::uint16_t socks_port_ = 0;
};

struct CurlResult {
  int exit_code = -1;
  std::string body;  // what curl wrote with -o
  std::string stderr_text;
};

// Runs curl with `args` (the URL and the proxy flags included), the body written to a file.
inline CurlResult run_curl(const std::vector<std::string>& args, std::chrono::seconds limit = 30s) {
  TempDir dir;
  std::vector<std::string> all{"-sS", "--max-time", std::to_string(limit.count()), "-o", (dir / "body").string()};
  all.insert(all.end(), args.begin(), args.end());
  ChildProcess curl(OLVEX_CURL, all, {}, dir / "stderr");
  CurlResult r;
  r.exit_code = curl.wait_exit(limit + 10s).value_or(-1);
  if (std::filesystem::exists(dir / "body")) r.body = masque::testing::read_file(dir / "body");
  r.stderr_text = masque::testing::read_file(dir / "stderr");
  return r;
}

// In-process TCP servers for targets, on a thread of their own. Each accepted connection runs
// the server's handler as a coroutine.
class Servers {
 public:
  using Handler = std::function<asio::awaitable<void>(tcp::socket)>;

  Servers() : guard_(asio::make_work_guard(ctx_)), thread_([this] { ctx_.run(); }) {}
  ~Servers() {
    guard_.reset();
    ctx_.stop();
    thread_.join();
  }

  // Listens on `ip`:0 and returns the port.
  std::uint16_t listen(std::string_view ip, Handler handler) {
    auto acceptor = std::make_shared<tcp::acceptor>(ctx_, tcp::endpoint(asio::ip::make_address(ip), 0));
    const auto port = acceptor->local_endpoint().port();
    asio::co_spawn(ctx_, accept_loop(acceptor, std::move(handler)), asio::detached);
    return port;
  }
  asio::io_context& ctx() { return ctx_; }

 private:
  static asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, Handler handler) {
    for (;;) {
      auto [ec, sock] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(acceptor->get_executor(), handler(std::move(sock)), asio::detached);
    }
  }

  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

// `n` bytes of a fixed pseudo-random pattern (checkable, not compressible by accident).
inline std::string pattern_bytes(std::size_t n) {
  std::string out(n, '\0');
  std::uint32_t x = 2463534242u;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x & 0xFF);
  }
  return out;
}

namespace detail {
template <class Stream>
asio::awaitable<bool> read_http_head(Stream& s) {
  std::string head;
  std::array<char, 1024> buf;
  while (head.find("\r\n\r\n") == std::string::npos) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return false;
    head.append(buf.data(), n);
  }
  co_return true;
}
inline std::string http_answer(const std::string& body) {
  return fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", body.size()) + body;
}
}  // namespace detail

// Answers one HTTP/1.1 request with `body`.
inline Servers::Handler http_body(std::string body) {
  return
      [body = std::make_shared<const std::string>(detail::http_answer(body))](tcp::socket s) -> asio::awaitable<void> {
        if (!co_await detail::read_http_head(s)) co_return;
        co_await asio::async_write(s, asio::buffer(*body), asio::as_tuple(asio::use_awaitable));
        s.shutdown(tcp::socket::shutdown_send);
      };
}

// The server name a TLS target saw, written on the runtime and read by the test.
class SeenName {
 public:
  void set(std::string name) {
    std::lock_guard lk(mu_);
    name_ = std::move(name);
  }
  std::string get() {
    std::lock_guard lk(mu_);
    return name_;
  }

 private:
  std::mutex mu_;
  std::string name_;
};

// TLS (the test PKI's node certificate; clients must not verify it) answering one HTTP/1.1
// request with `body`. The server name the client sent is stored in `*seen_sni`.
inline Servers::Handler https_body(std::string body, std::shared_ptr<SeenName> seen_sni = nullptr) {
  auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  const auto& pki = masque::testing::test_pki();
  tls->use_certificate_chain_file(pki.node_pem.string());
  tls->use_private_key_file(pki.node_key.string(), asio::ssl::context::pem);
  return [tls, seen_sni, answer = std::make_shared<const std::string>(detail::http_answer(body))](
             tcp::socket s) -> asio::awaitable<void> {
    asio::ssl::stream<tcp::socket> stream(std::move(s), *tls);
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    if (seen_sni) {
      const char* name = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
      seen_sni->set(name ? name : "");
    }
    if (!co_await detail::read_http_head(stream)) co_return;
    co_await asio::async_write(stream, asio::buffer(*answer), asio::as_tuple(asio::use_awaitable));
    co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
  };
}

// Speaks first: writes `banner`, then echoes what it receives until the client closes.
inline Servers::Handler banner_then_echo(std::string banner) {
  return [banner](tcp::socket s) -> asio::awaitable<void> {
    co_await asio::async_write(s, asio::buffer(banner), asio::as_tuple(asio::use_awaitable));
    std::array<char, 4096> buf;
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto [wec, w] = co_await asio::async_write(s, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
      if (wec) co_return;
    }
  };
}

// Stores everything a client sends until it closes; `*done` is set then.
struct Received {
  std::mutex mu;
  std::string bytes;
  bool closed = false;
  std::string get() {
    std::lock_guard lk(mu);
    return bytes;
  }
};
inline Servers::Handler record_into(std::shared_ptr<Received> into) {
  return [into](tcp::socket s) -> asio::awaitable<void> {
    std::array<char, 4096> buf;
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      std::lock_guard lk(into->mu);
      if (ec) {
        into->closed = true;
        co_return;
      }
      into->bytes.append(buf.data(), n);
    }
  };
}

// A SOCKS5 CONNECT through the proxy (no authentication) to an IP target, returning the socket
// after the success reply; throws when the proxy refuses.
inline tcp::socket socks_connect(asio::io_context& io, std::uint16_t socks_port, const tcp::endpoint& target) {
  tcp::socket s(io);
  s.connect({asio::ip::make_address(DIRECT_IP), socks_port});
  s.set_option(tcp::no_delay(true));
  const std::array<std::uint8_t, 3> greeting{5, 1, 0};
  asio::write(s, asio::buffer(greeting));
  std::array<std::uint8_t, 2> method{};
  asio::read(s, asio::buffer(method));
  if (method[1] != 0) throw std::runtime_error("socks5 method refused");
  std::vector<std::uint8_t> req{5, 1, 0};
  if (target.address().is_v4()) {
    req.push_back(1);
    const auto b = target.address().to_v4().to_bytes();
    req.insert(req.end(), b.begin(), b.end());
  } else {
    req.push_back(4);
    const auto b = target.address().to_v6().to_bytes();
    req.insert(req.end(), b.begin(), b.end());
  }
  req.push_back(static_cast<std::uint8_t>(target.port() >> 8));
  req.push_back(static_cast<std::uint8_t>(target.port() & 0xFF));
  asio::write(s, asio::buffer(req));
  std::array<std::uint8_t, 10> reply{};
  asio::read(s, asio::buffer(reply));
  if (reply[1] != 0) throw std::runtime_error("socks5 connect refused");
  return s;
}

// The first flight of a real TLS client (OpenSSL) naming `server_name`.
inline std::string client_hello(const std::string& server_name) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  BIO* rbio = BIO_new(BIO_s_mem());
  BIO* wbio = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, rbio, wbio);
  SSL_set_tlsext_host_name(ssl, server_name.c_str());
  SSL_connect(ssl);  // wants to read the answer; the hello is in wbio
  char* data = nullptr;
  const long len = BIO_get_mem_data(wbio, &data);
  std::string out(data, static_cast<std::size_t>(len));
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return out;
}

}  // namespace masque::e2e
