#pragma once
// What the yardsticks floor_relay, floor_quic and floor_mux share: the wire constants, the
// records, the command line, the listening socket and the blocking socket steps.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace floor_common {

constexpr std::size_t CLIENT_READ = 16384;
constexpr std::size_t TAG = 16;
constexpr std::size_t HEADER = 4;

[[noreturn]] inline void die(const std::string& what) {
  std::perror(what.c_str());
  std::exit(2);
}

inline sockaddr_in parse_addr(const std::string& s) {
  const auto colon = s.rfind(':');
  if (colon == std::string::npos) die("address " + s);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(s.substr(colon + 1))));
  if (inet_pton(AF_INET, s.substr(0, colon).c_str(), &a.sin_addr) != 1) die("address " + s);
  return a;
}

// One nonce per record and direction: the direction, then the record counter.
inline void nonce_for(std::uint64_t counter, bool up, unsigned char out[12]) {
  std::memset(out, 0, 12);
  out[0] = up ? 1 : 2;
  for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<unsigned char>(counter >> (56 - 8 * i));
}

inline void put_u32(unsigned char* p, std::uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

inline std::uint32_t get_u32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// A record is its length (4 bytes, tag included), then `plain` bytes sealed in place with
// AES-128-GCM, then the tag. Writes the length, seals, and returns the record's whole size.
inline std::size_t seal_record(EVP_CIPHER_CTX* ctx, unsigned char* rec, std::size_t plain, std::uint64_t counter,
                               bool up) {
  put_u32(rec, static_cast<std::uint32_t>(plain + TAG));
  unsigned char nonce[12];
  nonce_for(counter, up, nonce);
  int out = 0;
  EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce);
  EVP_EncryptUpdate(ctx, rec + HEADER, &out, rec + HEADER, static_cast<int>(plain));
  EVP_EncryptFinal_ex(ctx, rec + HEADER + plain, &out);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, TAG, rec + HEADER + plain);
  return HEADER + plain + TAG;
}

// Opens the `plain` bytes at `body` (the tag follows them) in place: whether the tag matched.
inline bool open_record(EVP_CIPHER_CTX* ctx, unsigned char* body, std::size_t plain, std::uint64_t counter, bool up) {
  unsigned char nonce[12];
  nonce_for(counter, up, nonce);
  int out = 0;
  EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce);
  EVP_DecryptUpdate(ctx, body, &out, body, static_cast<int>(plain));
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, TAG, body + plain);
  return EVP_DecryptFinal_ex(ctx, body + plain, &out) == 1;
}

// Blocking whole reads and writes: false when the peer has gone.
inline bool read_full(int fd, void* p, std::size_t n) {
  auto* b = static_cast<unsigned char*>(p);
  while (n > 0) {
    const ssize_t r = ::read(fd, b, n);
    if (r <= 0) return false;
    b += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

inline bool write_full(int fd, const void* p, std::size_t n) {
  const auto* b = static_cast<const unsigned char*>(p);
  while (n > 0) {
    const ssize_t w = ::write(fd, b, n);
    if (w <= 0) return false;
    b += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

inline bool writev_full(int fd, std::vector<iovec>& iov) {
  std::size_t i = 0;
  while (i < iov.size()) {
    const ssize_t w = ::writev(fd, iov.data() + i, static_cast<int>(std::min<std::size_t>(iov.size() - i, IOV_MAX)));
    if (w <= 0) return false;
    auto left = static_cast<std::size_t>(w);
    while (i < iov.size() && left >= iov[i].iov_len) left -= iov[i++].iov_len;
    if (left > 0) {
      iov[i].iov_base = static_cast<unsigned char*>(iov[i].iov_base) + left;
      iov[i].iov_len -= left;
    }
  }
  return true;
}

// Reads into the payload slots of padded frames (`slots`, one per frame). The first read of a
// batch waits; the others take only what has already arrived. Returns what recvmsg returns.
inline ssize_t read_into_frames(int from, iovec* slots, std::size_t count, bool first) {
  msghdr msg{};
  msg.msg_iov = slots;
  msg.msg_iovlen = count;
  return ::recvmsg(from, &msg, first ? 0 : MSG_DONTWAIT);
}

// After a read of `got` bytes into frames of `payload` bytes each: writes their length fields
// and zeroes the rest of the last one. `frame_at(k)` is frame k's start. Returns the frames used.
template <class FrameAt>
std::size_t finish_frames(FrameAt frame_at, std::size_t got, std::size_t payload) {
  const std::size_t frames = (got + payload - 1) / payload;
  for (std::size_t k = 0; k < frames; ++k) {
    const std::size_t len = std::min(payload, got - k * payload);
    unsigned char* f = frame_at(k);
    f[0] = static_cast<unsigned char>(len >> 8);
    f[1] = static_cast<unsigned char>(len);
    if (len < payload) std::memset(f + 2 + len, 0, payload - len);
  }
  return frames;
}

// Appends to `iov` the payloads of the whole padded frames (`frame` bytes each) among the `n`
// bytes at `p`, leaving empty ones out. Returns the bytes those frames take.
inline std::size_t frame_payloads(unsigned char* p, std::size_t n, std::size_t frame, std::vector<iovec>& iov) {
  std::size_t off = 0;
  for (; off + frame <= n; off += frame) {
    const std::size_t len = (std::size_t{p[off]} << 8) | p[off + 1];
    if (len > 0) iov.push_back({p + off + 2, len});
  }
  return off;
}

// A TCP connection to `a` without Nagle's delay, or -1.
inline int dial(sockaddr_in a) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// The SOCKS5 greeting (no authentication) and a CONNECT request for an IPv4 address, read into
// `req` (ten bytes). Sets TCP_NODELAY on the client first. False for anything else.
inline bool socks_request(int client, unsigned char req[10]) {
  const int one = 1;
  ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  unsigned char greet[2];
  unsigned char methods[255];
  const unsigned char no_auth[2] = {5, 0};
  return read_full(client, greet, 2) && greet[0] == 5 && read_full(client, methods, greet[1]) &&
         write_full(client, no_auth, 2) && read_full(client, req, 10) && req[1] == 1 && req[3] == 1;
}

// Prints "listening WHAT ADDR:PORT" once it listens.
inline int listen_on(const std::string& addr, const char* what, int backlog) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  auto a = parse_addr(addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("bind " + addr);
  if (::listen(fd, backlog) != 0) die("listen");
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  char ip[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
  std::printf("listening %s %s:%u\n", what, ip, ntohs(a.sin_port));
  std::fflush(stdout);
  return fd;
}

// The value after `name` among the options after the mode; without a fallback it must be there.
inline std::string arg(int argc, char** argv, const std::string& name, const char* fallback = nullptr) {
  for (int i = 2; i + 1 < argc; ++i)
    if (name == argv[i]) return argv[i + 1];
  if (fallback == nullptr) die("missing " + name);
  return fallback;
}

// The 16-byte key both sides read from the same file.
inline std::array<unsigned char, 16> read_key(const std::string& path) {
  std::array<unsigned char, 16> key;
  std::ifstream file(path, std::ios::binary);
  if (!file.read(reinterpret_cast<char*>(key.data()), key.size())) die("key file");
  return key;
}

// The yardsticks' main: reads the key and the padding, listens, and hands each connection to
// `on_local` (with the remote's address) or `on_remote`, by the mode in argv[1].
[[noreturn]] inline void serve_forever(int argc, char** argv, const char* usage, std::array<unsigned char, 16>& key,
                                       std::size_t& frame, void (*on_local)(int, sockaddr_in), void (*on_remote)(int)) {
  if (argc < 2) die(usage);
  // A peer that has gone ends its connection's threads, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  const std::string mode = argv[1];
  key = read_key(arg(argc, argv, "--key"));
  frame = std::stoul(arg(argc, argv, "--padding", "1300"));
  if (frame < 3) die("padding");
  const bool local = mode == "local";
  sockaddr_in remote{};
  if (local) remote = parse_addr(arg(argc, argv, "--remote"));
  const int lfd = listen_on(arg(argc, argv, "--listen"), local ? "socks5" : "floor", 1024);
  for (;;) {
    const int c = ::accept(lfd, nullptr, nullptr);
    if (c < 0) continue;
    if (local) {
      on_local(c, remote);
    } else {
      on_remote(c);
    }
  }
}

}  // namespace floor_common
