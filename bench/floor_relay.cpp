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
      const ssize_t n = read_into_frames(from, iov.data() + r * frames_max, frames_max, r == 0);
      if (n <= 0) {
        end = n == 0 || r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        break;
      }
      const auto got = static_cast<std::size_t>(n);
      const std::size_t frames = finish_frames([&](std::size_t k) { return frame_at(r, k); }, got, payload);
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
      frame_payloads(body, plain, g_frame, iov);
      pos += HEADER + rec_len;
    }
    if (!iov.empty() && !writev_full(to, iov)) break;
    std::memmove(buf.data(), buf.data() + pos, have - pos);
    have -= pos;
  }
  ::shutdown(to, SHUT_WR);
  EVP_CIPHER_CTX_free(ctx);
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
  unsigned char req[10];
  if (!socks_request(client, req)) {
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
  serve_forever(argc, argv, "usage: floor_relay local|remote ...", g_key, g_frame, serve_local, serve_remote);
}
