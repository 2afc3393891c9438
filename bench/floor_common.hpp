#pragma once
// What the two yardsticks, floor_relay and floor_mux, share: the wire constants, the nonces,
// the command line and the listening socket.
#include <arpa/inet.h>
#include <netinet/in.h>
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
