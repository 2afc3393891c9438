#pragma once
// What the two yardsticks, floor_relay and floor_mux, share: the wire constants, the records,
// the command line and the listening socket.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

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

}  // namespace floor_common
