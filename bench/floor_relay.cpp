// The least work a tunnel can do per byte with our fixed wire values, as a yardstick for
// bench/compare.sh: a SOCKS5 side and a remote side joined by one TCP connection per client
// connection, each direction on its own thread with blocking system calls (no event loop, no
// protocol, no record layer). Per 16384-byte client read: the bytes land straight in the 1300-byte
// padded frames (no copy) and one AES-128-GCM seal in place; the chunks that have already arrived,
// up to 64 KiB, leave in one write. The remote side reads its target up to 64 KiB at once, as the
// node does, and seals that in records of at most 16384 bytes, as TLS must, with one write. The
// other side reads as much as has arrived, opens each record in place and writes the frame
// payloads with one writev. Nothing is checked beyond the AEAD tag: a yardstick, not a product.
//
//   floor_relay local --listen ADDR:PORT --remote ADDR:PORT --key FILE [--padding N]
//   floor_relay remote --listen ADDR:PORT --key FILE [--padding N]
//     Prints "listening socks5 ADDR:PORT" (local) or "listening floor ADDR:PORT" (remote) when
//     ready. FILE holds the 16-byte key (both sides read the same file). Setup times are not a
//     floor: each connection starts threads of its own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "floor_common.hpp"

namespace {

using namespace floor_common;

std::array<unsigned char, 16> g_key;
std::size_t g_frame = 1300;

bool read_full(int fd, void* p, std::size_t n) {
  auto* b = static_cast<unsigned char*>(p);
  while (n > 0) {
    const ssize_t r = ::read(fd, b, n);
    if (r <= 0) return false;
    b += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool write_full(int fd, const void* p, std::size_t n) {
  const auto* b = static_cast<const unsigned char*>(p);
  while (n > 0) {
    const ssize_t w = ::write(fd, b, n);
    if (w <= 0) return false;
    b += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool writev_full(int fd, std::vector<iovec>& iov) {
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

// What one read takes: the client side reads 16384 bytes, each one chunk; the remote side reads
// its target as the node does, up to TARGET_READ at once.
constexpr std::size_t TARGET_READ = 64 * 1024;
// The most plaintext in one record: what TLS allows, so the remote side's larger reads leave in
// as many records as a TLS connection would need. A client read stays one record.
constexpr std::size_t RECORD_MAX = 16384;
// The most bytes read before one write, as the proxy's and the node's writers batch: client
// chunks that have already arrived join the first one's write.
constexpr std::size_t WRITE_BATCH = 64 * 1024;

// Plain bytes -> sealed records of padded frames, one write per batch of reads.
void seal_loop(int from, int to, bool up) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, g_key.data(), nullptr);
  const std::size_t payload = g_frame - 2;
  const std::size_t read_max = up ? CLIENT_READ : TARGET_READ;
  const std::size_t reads_max = std::max<std::size_t>(1, WRITE_BATCH / read_max);
  const std::size_t frames_max = (read_max + payload - 1) / payload;
  const std::size_t per_record = up ? frames_max : std::max<std::size_t>(1, RECORD_MAX / g_frame);
  const std::size_t records_max = (frames_max + per_record - 1) / per_record;
  // Read r's record k holds its frames [k * per_record, (k + 1) * per_record), after a header.
  const std::size_t record_room = HEADER + per_record * g_frame + TAG;
  const std::size_t read_room = records_max * record_room;
  std::vector<unsigned char> rec(reads_max * read_room);
  auto frame_at = [&](std::size_t r, std::size_t k) {
    return rec.data() + r * read_room + (k / per_record) * record_room + HEADER + (k % per_record) * g_frame;
  };
  std::vector<iovec> iov(reads_max * frames_max);
  for (std::size_t r = 0; r < reads_max; ++r) {
    for (std::size_t k = 0; k < frames_max; ++k) {
      iov[r * frames_max + k] = {frame_at(r, k) + 2, std::min(payload, read_max - k * payload)};
    }
  }
  std::vector<iovec> batch;
  batch.reserve(reads_max * records_max);
  std::uint64_t counter = 0;
  bool end = false;
  while (!end) {
    batch.clear();
    for (std::size_t r = 0; r < reads_max; ++r) {
      msghdr msg{};
      msg.msg_iov = iov.data() + r * frames_max;
      msg.msg_iovlen = frames_max;
      // The first read waits; the others take only what has already arrived.
      const ssize_t n = ::recvmsg(from, &msg, r == 0 ? 0 : MSG_DONTWAIT);
      if (n <= 0) {
        end = n == 0 || r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        break;
      }
      const auto got = static_cast<std::size_t>(n);
      const std::size_t frames = (got + payload - 1) / payload;
      for (std::size_t k = 0; k < frames; ++k) {
        const std::size_t len = std::min(payload, got - k * payload);
        unsigned char* f = frame_at(r, k);
        f[0] = static_cast<unsigned char>(len >> 8);
        f[1] = static_cast<unsigned char>(len);
        if (len < payload) std::memset(f + 2 + len, 0, payload - len);
      }
      const std::size_t records = (frames + per_record - 1) / per_record;
      for (std::size_t k = 0; k < records; ++k) {
        unsigned char* head = rec.data() + r * read_room + k * record_room;
        const std::size_t plain = std::min(per_record, frames - k * per_record) * g_frame;
        batch.push_back({head, seal_record(ctx, head, plain, counter++, up)});
      }
      if (got < read_max) break;
    }
    if (!batch.empty() && !writev_full(to, batch)) break;
  }
  ::shutdown(to, SHUT_WR);
  EVP_CIPHER_CTX_free(ctx);
}

// Sealed records -> the frame payloads, one writev per read.
void open_loop(int from, int to, bool up) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, g_key.data(), nullptr);
  std::vector<unsigned char> buf(1024 * 1024);
  std::size_t have = 0;
  std::uint64_t counter = 0;
  std::vector<iovec> iov;
  for (;;) {
    const ssize_t n = ::read(from, buf.data() + have, buf.size() - have);
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
    std::size_t pos = 0;
    iov.clear();
    while (have - pos >= HEADER) {
      const std::size_t rec_len = get_u32(buf.data() + pos);
      if (rec_len < TAG || rec_len > buf.size() - HEADER) die("bad record");
      if (have - pos < HEADER + rec_len) break;
      unsigned char* body = buf.data() + pos + HEADER;
      const std::size_t plain = rec_len - TAG;
      if (!open_record(ctx, body, plain, counter++, up)) die("bad tag");
      for (std::size_t off = 0; off + g_frame <= plain; off += g_frame) {
        const std::size_t len = (std::size_t{body[off]} << 8) | body[off + 1];
        if (len > 0) iov.push_back({body + off + 2, len});
      }
      pos += HEADER + rec_len;
    }
    if (!iov.empty() && !writev_full(to, iov)) break;
    std::memmove(buf.data(), buf.data() + pos, have - pos);
    have -= pos;
  }
  ::shutdown(to, SHUT_WR);
  EVP_CIPHER_CTX_free(ctx);
}

int dial(sockaddr_in a) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Both directions of one joined pair, then both sockets closed.
void join(int plain, int sealed) {
  std::thread up([=] { seal_loop(plain, sealed, true); });
  open_loop(sealed, plain, false);
  up.join();
  ::close(plain);
  ::close(sealed);
}

// The handshakes run on the accepting thread; only the relay gets threads of its own.
void serve_local(int client, sockaddr_in remote) {
  const int one = 1;
  ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  unsigned char greet[2];
  unsigned char methods[255];
  unsigned char req[10];
  const unsigned char no_auth[2] = {5, 0};
  if (!read_full(client, greet, 2) || greet[0] != 5 || !read_full(client, methods, greet[1]) ||
      !write_full(client, no_auth, 2) || !read_full(client, req, 10) || req[1] != 1 || req[3] != 1) {
    ::close(client);
    return;
  }
  const int sealed = dial(remote);
  // The target (IPv4 and port, six bytes) goes first, and the remote answers one byte.
  unsigned char ok = 0;
  const unsigned char reply[10] = {5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  if (sealed < 0 || !write_full(sealed, req + 4, 6) || !read_full(sealed, &ok, 1) || ok != 0 ||
      !write_full(client, reply, sizeof reply)) {
    if (sealed >= 0) ::close(sealed);
    ::close(client);
    return;
  }
  std::thread([=] { join(client, sealed); }).detach();
}

void serve_remote(int sealed) {
  const int one = 1;
  ::setsockopt(sealed, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  unsigned char target[6];
  if (!read_full(sealed, target, 6)) {
    ::close(sealed);
    return;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  std::memcpy(&a.sin_addr, target, 4);
  std::memcpy(&a.sin_port, target + 4, 2);
  const int plain = dial(a);
  const unsigned char ok = plain < 0 ? 1 : 0;
  if (!write_full(sealed, &ok, 1) || plain < 0) {
    if (plain >= 0) ::close(plain);
    ::close(sealed);
    return;
  }
  // The remote seals what the target sends (down) and opens what the client sent (up).
  std::thread([=] {
    std::thread down([=] { seal_loop(plain, sealed, false); });
    open_loop(sealed, plain, true);
    down.join();
    ::close(plain);
    ::close(sealed);
  }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) die("usage: floor_relay local|remote ...");
  // A peer that has gone ends its connection's threads, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  const std::string mode = argv[1];
  g_key = read_key(arg(argc, argv, "--key"));
  g_frame = std::stoul(arg(argc, argv, "--padding", "1300"));
  if (g_frame < 3) die("padding");
  const bool local = mode == "local";
  sockaddr_in remote{};
  if (local) remote = parse_addr(arg(argc, argv, "--remote"));
  const int lfd = listen_on(arg(argc, argv, "--listen"), local ? "socks5" : "floor", 1024);
  for (;;) {
    const int c = ::accept(lfd, nullptr, nullptr);
    if (c < 0) continue;
    if (local) {
      serve_local(c, remote);
    } else {
      serve_remote(c);
    }
  }
}
