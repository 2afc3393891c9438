#pragma once
// Peers of the fault tests, all real processes or plain sockets on loopback: the test node,
// control plane and proxy as child processes, a target server and a blocking SOCKS5 client.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "masque/testing/peers.hpp"
#include "masque/testing/process.hpp"

namespace masque::faults {

using masque::testing::ChildProcess;
using masque::testing::TempDir;

// A connected or listening socket, closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd_ = std::exchange(o.fd_, -1);
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

inline sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

inline Fd tcp_connect(std::uint16_t port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const auto a = loopback(port);
  if (!fd || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return Fd();
  return fd;
}

// Waits until `fd` is readable (or closed); false on timeout.
inline bool wait_readable(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
}

inline bool send_all(int fd, const void* data, std::size_t n) {
  auto p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Reads exactly `n` bytes, each wait limited to `limit`; false on close, error or timeout.
inline bool recv_all(int fd, void* data, std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto p = static_cast<char*>(data);
  while (n > 0) {
    if (!wait_readable(fd, limit)) return false;
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// A SOCKS5 CONNECT (no authentication) to an IPv4 target through the proxy on `proxy_port`.
// The connected socket once the proxy answered success; an empty one otherwise.
inline Fd socks5_connect(std::uint16_t proxy_port, const std::string& ip, std::uint16_t port) {
  Fd fd = tcp_connect(proxy_port);
  if (!fd) return fd;
  const std::uint8_t hello[] = {5, 1, 0};
  std::uint8_t choice[2];
  if (!send_all(fd.get(), hello, sizeof hello) || !recv_all(fd.get(), choice, 2) || choice[0] != 5 || choice[1] != 0)
    return Fd();
  std::uint8_t req[10] = {5, 1, 0, 1};
  ::inet_pton(AF_INET, ip.c_str(), req + 4);
  req[8] = static_cast<std::uint8_t>(port >> 8);
  req[9] = static_cast<std::uint8_t>(port);
  std::uint8_t reply[10];
  if (!send_all(fd.get(), req, sizeof req) || !recv_all(fd.get(), reply, sizeof reply) || reply[1] != 0) return Fd();
  return fd;
}

// A TCP target on loopback. A client first sends 8 bytes (big-endian N): N > 0 asks for N bytes
// of a fixed pattern followed by a close; N = 0 asks for an echo of everything that follows.
class TargetServer {
 public:
  TargetServer() {
    listen_ = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    auto a = loopback(0);
    socklen_t len = sizeof a;
    if (::bind(listen_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_.get(), 256) != 0 ||
        ::getsockname(listen_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("target server: cannot listen");
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~TargetServer() {
    stop_ = true;
    ::shutdown(listen_.get(), SHUT_RDWR);
    acceptor_.join();
    for (auto& t : workers_) t.join();
  }
  std::uint16_t port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

  static std::uint8_t pattern(std::uint64_t offset) { return static_cast<std::uint8_t>(offset * 7 + 3); }
  // Bytes sent by all download connections so far.
  std::uint64_t bytes_sent() const { return sent_.load(); }

 private:
  void accept_loop() {
    for (;;) {
      Fd c(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (stop_) return;
      if (!c) {
        if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE) continue;
        return;
      }
      workers_.emplace_back([this, fd = std::make_shared<Fd>(std::move(c))] { serve(fd->get()); });
    }
  }
  void serve(int fd) {
    std::uint8_t hdr[8];
    if (!recv_all(fd, hdr, sizeof hdr, std::chrono::seconds(60))) return;
    std::uint64_t n = 0;
    for (auto b : hdr) n = (n << 8) | b;
    std::vector<std::uint8_t> buf(64 * 1024);
    if (n == 0) {
      for (;;) {
        if (stop_) return;
        if (!wait_readable(fd, std::chrono::milliseconds(200))) continue;
        const ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
        if (r <= 0 || !send_all(fd, buf.data(), static_cast<std::size_t>(r))) return;
      }
    }
    for (std::uint64_t off = 0; off < n && !stop_;) {
      const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), n - off));
      for (std::size_t i = 0; i < chunk; ++i) buf[i] = pattern(off + i);
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      const ssize_t w = ::send(fd, buf.data(), chunk, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (w <= 0) return;
      off += static_cast<std::uint64_t>(w);
      sent_ += static_cast<std::uint64_t>(w);
    }
  }

  Fd listen_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> sent_{0};
  std::thread acceptor_;
  std::vector<std::thread> workers_;
};

// Asks a target (through `fd`) for `n` bytes (0: echo mode).
inline bool request_bytes(int fd, std::uint64_t n) {
  std::uint8_t hdr[8];
  for (int i = 7; i >= 0; --i, n >>= 8) hdr[i] = static_cast<std::uint8_t>(n);
  return send_all(fd, hdr, sizeof hdr);
}

// The resident set size of a process in KiB, from /proc; 0 when it is gone.
inline std::uint64_t rss_kib(pid_t pid) {
  const auto status = masque::testing::read_file("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("VmRSS:");
  if (at == std::string::npos) return 0;
  return std::stoull(status.substr(at + 6));
}

// masque-node with HTTP/3 and HTTP/2 on one loopback port, padding as the proxy's default and a
// record file.
class Node : public masque::testing::NodeProcess {
 public:
  explicit Node(std::vector<std::string> extra)
      : masque::testing::NodeProcess(OLVEX_MASQUE_NODE_BIN, {with_padding(std::move(extra)), {}, true}) {}

 private:
  static std::vector<std::string> with_padding(std::vector<std::string> extra) {
    extra.insert(extra.begin(), {"--padding", "1300"});
    return extra;
  }
};

// The test control plane serving one bootstrap document to one token.
class ControlPlane : public masque::testing::ControlPlane {
 public:
  ControlPlane(const nlohmann::json& doc, std::string token)
      : masque::testing::ControlPlane(OLVEX_CONTROL_PLANE_BIN, {{"--token", std::move(token)}}) {
    set_bootstrap(doc);
  }
};

// masque-proxy on a loopback port of its own; stderr goes to a file.
class Proxy {
 public:
  Proxy(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {}) {
    args.insert(args.begin(), {"--listen", "127.0.0.1:0"});
    proc_ = std::make_unique<ChildProcess>(OLVEX_MASQUE_PROXY_BIN, args, env, dir_ / "stderr.txt");
    auto port = proc_->wait_listening("socks5");
    if (!port)
      throw std::runtime_error("masque-proxy did not start: " + masque::testing::read_file(dir_ / "stderr.txt"));
    port_ = *port;
  }
  std::uint16_t port() const { return port_; }
  ChildProcess& process() { return *proc_; }
  std::string log() const { return masque::testing::read_file(dir_ / "stderr.txt"); }

 private:
  TempDir dir_;
  std::unique_ptr<ChildProcess> proc_;
  std::uint16_t port_ = 0;
};

}  // namespace masque::faults
