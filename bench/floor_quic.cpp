// The least work a tunnel over UDP can do per byte with our fixed wire values, as a yardstick for
// bench/compare.sh ("floor-quic"): what the HTTP/3 road cannot do without, and nothing more. It
// reads and frames as floor_relay does (16384-byte client reads, target reads up to 64 KiB, the
// bytes straight in 1300-byte padded frames), then cuts the frames into packets of the path-MTU
// bound, 1452 bytes, each sealed as a QUIC packet is: AES-128-GCM from the frames straight into
// the send buffer, and one AES block of header protection (GnuTLS, as our HTTP/3 uses). A batch
// leaves with UDP GSO, as many packets per sendmsg as one datagram's 65507 bytes hold; the other
// side takes what has arrived in one recvmsg (UDP GRO), opens each packet into its stream buffer,
// answers the batch with one acknowledgement and writes the frame payloads with one writev. The
// sender keeps at most WINDOW packets unacknowledged. No loss recovery, no congestion control,
// no multiplexing: a lost packet ends the process. A yardstick, not a product.
//
//   floor_quic local --listen ADDR:PORT --remote ADDR:PORT --key FILE [--padding N]
//   floor_quic remote --listen ADDR:PORT --key FILE [--padding N]
//     As floor_relay: "listening socks5 ADDR:PORT" (local) or "listening floor ADDR:PORT"
//     (remote) when ready; both sides read the 16-byte key from FILE. Each connection agrees on
//     its UDP ports over a TCP connection of its own and starts threads of its own, so setup
//     times are not a floor.
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <vector>

#include "floor_common.hpp"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace {

using namespace floor_common;

std::array<unsigned char, 16> g_key;
std::size_t g_frame = 1300;

// A packet: the header (packet number, data length, flags; its first five bytes masked by the
// header protection), the sealed stream bytes, the tag. PACKET is the QUIC path-MTU bound.
constexpr std::size_t PACKET = 1452;
constexpr std::size_t PHDR = 16;
constexpr std::size_t DATA = PACKET - PHDR - TAG;
// The most packets UDP GRO joins in one receive.
constexpr std::size_t GRO_MAX = 64;
// The packets one sendmsg can carry: a datagram holds at most 65507 bytes.
constexpr std::size_t SEND_MAX = 65507 / PACKET;
constexpr std::uint64_t WINDOW = 1024;
constexpr std::uint8_t FLAG_FIN = 1;
// As floor_relay: the remote reads its target up to 64 KiB at once, and client chunks that have
// already arrived join the first one's batch, up to 64 KiB.
constexpr std::size_t TARGET_READ = 64 * 1024;
constexpr std::size_t WRITE_BATCH = 64 * 1024;
constexpr int SOCKET_BUFFER = 4 * 1024 * 1024;

void put_u64(unsigned char* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (56 - 8 * i));
}

std::uint64_t get_u64(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

// The packet protection of one direction: the AEAD and the header protection's cipher.
struct Keys {
  gnutls_aead_cipher_hd_t aead{};
  gnutls_cipher_hd_t hp{};
  bool up;

  explicit Keys(bool direction_up) : up(direction_up) {
    gnutls_datum_t key{g_key.data(), static_cast<unsigned>(g_key.size())};
    if (gnutls_aead_cipher_init(&aead, GNUTLS_CIPHER_AES_128_GCM, &key) != 0) die("aead");
    if (gnutls_cipher_init(&hp, GNUTLS_CIPHER_AES_128_CBC, &key, nullptr) != 0) die("hp");
  }
  ~Keys() {
    gnutls_aead_cipher_deinit(aead);
    gnutls_cipher_deinit(hp);
  }
  Keys(const Keys&) = delete;
  Keys& operator=(const Keys&) = delete;

  // One AES block of the sealed bytes masks the header's first five bytes, as in QUIC.
  void mask(unsigned char* hdr, const unsigned char* sample) {
    unsigned char iv[16] = {};
    unsigned char m[16];
    gnutls_cipher_set_iv(hp, iv, sizeof iv);
    if (gnutls_cipher_encrypt2(hp, sample, 16, m, sizeof m) != 0) die("hp mask");
    for (int i = 0; i < 5; ++i) hdr[i] ^= m[i];
  }
};

// Seals `len` stream bytes at `data` into the packet at `pkt`; returns the packet's size.
std::size_t seal_packet(Keys& keys, unsigned char* pkt, const unsigned char* data, std::size_t len, std::uint64_t pn,
                        std::uint8_t flags) {
  put_u64(pkt, pn);
  pkt[8] = static_cast<unsigned char>(len >> 8);
  pkt[9] = static_cast<unsigned char>(len);
  pkt[10] = flags;
  std::memset(pkt + 11, 0, PHDR - 11);
  unsigned char nonce[12];
  nonce_for(pn, keys.up, nonce);
  std::size_t out = len + TAG;
  if (gnutls_aead_cipher_encrypt(keys.aead, nonce, sizeof nonce, pkt, PHDR, TAG, data, len, pkt + PHDR, &out) != 0)
    die("seal");
  keys.mask(pkt, pkt + PHDR);
  return PHDR + len + TAG;
}

// Sends `len` bytes of packets, all PACKET long but the last, with UDP GSO: as many per sendmsg
// as one datagram's 65507 bytes hold. False when the other side has gone.
bool send_packets(int udp, unsigned char* out, std::size_t len) {
  for (std::size_t from = 0; from < len; from += SEND_MAX * PACKET) {
    iovec v{out + from, std::min(len - from, SEND_MAX * PACKET)};
    msghdr msg{};
    msg.msg_iov = &v;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
    if (v.iov_len > PACKET) {
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      cmsghdr* c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      const auto seg = static_cast<std::uint16_t>(PACKET);
      std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
    }
    if (::sendmsg(udp, &msg, 0) < 0) return false;
  }
  return true;
}

// Plain bytes -> padded frames -> packets, sent as each batch of reads is sealed.
void seal_loop(int from, int udp, bool up) {
  Keys keys(up);
  const std::size_t payload = g_frame - 2;
  const std::size_t read_max = up ? CLIENT_READ : TARGET_READ;
  const std::size_t reads_max = std::max<std::size_t>(1, WRITE_BATCH / read_max);
  const std::size_t frames_max = (read_max + payload - 1) / payload;
  // Read r fills frames [r * frames_max, (r + 1) * frames_max): a batch's frames lie end to end,
  // since only a full read (all its frames) is followed by another.
  std::vector<unsigned char> frames(reads_max * frames_max * g_frame);
  std::vector<iovec> iov(reads_max * frames_max);
  for (std::size_t f = 0; f < iov.size(); ++f) {
    const std::size_t k = f % frames_max;
    iov[f] = {frames.data() + f * g_frame + 2, std::min(payload, read_max - k * payload)};
  }
  std::vector<unsigned char> out((frames.size() + DATA - 1) / DATA * PACKET);
  const timeval patience{2, 0};
  ::setsockopt(udp, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  std::uint64_t sent = 0, acked = 0;
  // Waits for acknowledgements until at most `limit` packets are unacknowledged; false when the
  // other side has gone, or has answered nothing for two seconds (a side that has stopped
  // reading sends nothing that could be refused).
  auto wait_acked = [&](std::uint64_t limit) {
    while (sent - acked > limit) {
      unsigned char ack[8];
      const ssize_t n = ::recv(udp, ack, sizeof ack, 0);
      if (n == 8) acked = std::max(acked, get_u64(ack));
      if (n < 0 && errno != EINTR) return false;
    }
    return true;
  };
  bool end = false;
  while (!end) {
    std::size_t total = 0;
    for (std::size_t r = 0; r < reads_max; ++r) {
      const ssize_t n = read_into_frames(from, iov.data() + r * frames_max, frames_max, r == 0);
      if (n <= 0) {
        end = n == 0 || r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        break;
      }
      const auto got = static_cast<std::size_t>(n);
      const std::size_t count =
          finish_frames([&](std::size_t k) { return frames.data() + (r * frames_max + k) * g_frame; }, got, payload);
      total = (r * frames_max + count) * g_frame;
      if (got < read_max) break;
    }
    if (total == 0) break;
    const std::size_t count = (total + DATA - 1) / DATA;
    // A failed wait or send: the other side has gone, and so has the connection.
    if (!wait_acked(WINDOW - count)) return;
    std::size_t len = 0;
    for (std::size_t p = 0; p < count; ++p) {
      const std::size_t n = std::min(DATA, total - p * DATA);
      len += seal_packet(keys, out.data() + len, frames.data() + p * DATA, n, ++sent, 0);
    }
    if (!send_packets(udp, out.data(), len)) return;
  }
  // The end, then every packet acknowledged before the socket goes.
  if (!wait_acked(WINDOW - 1)) return;
  const std::size_t fin = seal_packet(keys, out.data(), frames.data(), 0, ++sent, FLAG_FIN);
  if (!send_packets(udp, out.data(), fin)) return;
  (void)wait_acked(0);
}

// Packets -> the frame payloads, one acknowledgement and one writev per received batch.
void open_loop(int udp, int to, bool up) {
  Keys keys(up);
  const int one = 1;
  ::setsockopt(udp, SOL_UDP, UDP_GRO, &one, sizeof one);
  std::vector<unsigned char> in(GRO_MAX * PACKET);
  // Opened stream bytes: at most a frame's rest from the batch before, plus a whole batch.
  std::vector<unsigned char> stream(g_frame + GRO_MAX * DATA);
  std::size_t have = 0;
  std::uint64_t next = 1;
  std::vector<iovec> iov;
  bool fin = false;
  while (!fin) {
    iovec v{in.data(), in.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &v;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(udp, &msg, 0);
    if (n < 0) {
      if (errno == EINTR || errno == ECONNREFUSED) continue;
      die("recv");
    }
    std::size_t seg = static_cast<std::size_t>(n);
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
        int s = 0;
        std::memcpy(&s, CMSG_DATA(c), sizeof s);
        seg = static_cast<std::size_t>(s);
      }
    }
    for (std::size_t off = 0; off < static_cast<std::size_t>(n); off += seg) {
      unsigned char* pkt = in.data() + off;
      const std::size_t size = std::min(seg, static_cast<std::size_t>(n) - off);
      if (size < PHDR + TAG) die("short packet");
      keys.mask(pkt, pkt + PHDR);
      const std::uint64_t pn = get_u64(pkt);
      const std::size_t len = (std::size_t{pkt[8]} << 8) | pkt[9];
      if (pn != next) die("lost packet");
      if (len + PHDR + TAG != size || have + len > stream.size()) die("bad packet");
      unsigned char nonce[12];
      nonce_for(pn, up, nonce);
      std::size_t plain = len;
      if (gnutls_aead_cipher_decrypt(keys.aead, nonce, sizeof nonce, pkt, PHDR, TAG, pkt + PHDR, len + TAG,
                                     stream.data() + have, &plain) != 0)
        die("bad tag");
      have += len;
      ++next;
      if (pkt[10] & FLAG_FIN) fin = true;
    }
    unsigned char ack[8];
    put_u64(ack, next - 1);
    (void)::send(udp, ack, sizeof ack, 0);
    iov.clear();
    const std::size_t pos = frame_payloads(stream.data(), have, g_frame, iov);
    if (!iov.empty() && !writev_full(to, iov)) break;
    std::memmove(stream.data(), stream.data() + pos, have - pos);
    have -= pos;
  }
  ::shutdown(to, SHUT_WR);
}

// A UDP socket on the loopback with an ephemeral port, its port in `port` (network order).
int udp_socket(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &SOCKET_BUFFER, sizeof SOCKET_BUFFER);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &SOCKET_BUFFER, sizeof SOCKET_BUFFER);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("bind udp");
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = a.sin_port;
  return fd;
}

bool connect_udp(int fd, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = port;
  return ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// Both directions of one pair: `plain` is the TCP side, `tx` sends its bytes, `rx` brings the
// other side's. Then everything is closed.
void join(int plain, int tx, int rx, bool up_is_tx) {
  std::thread sealing([=] { seal_loop(plain, tx, up_is_tx); });
  open_loop(rx, plain, !up_is_tx);
  sealing.join();
  ::close(plain);
  ::close(tx);
  ::close(rx);
}

// The handshakes run on the accepting thread; only the relay gets threads of its own.
void serve_local(int client, sockaddr_in remote) {
  unsigned char req[10];
  if (!socks_request(client, req)) {
    ::close(client);
    return;
  }
  // The target (six bytes) and this side's two UDP ports go first; the remote answers one byte
  // and its two ports.
  std::uint16_t tx_port = 0, rx_port = 0;
  const int tx = udp_socket(tx_port), rx = udp_socket(rx_port);
  unsigned char hello[10];
  std::memcpy(hello, req + 4, 6);
  std::memcpy(hello + 6, &tx_port, 2);
  std::memcpy(hello + 8, &rx_port, 2);
  unsigned char answer[5] = {1};
  const unsigned char reply[10] = {5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  const int control = dial(remote);
  const bool ok =
      control >= 0 && write_full(control, hello, sizeof hello) && read_full(control, answer, 5) && answer[0] == 0;
  std::uint16_t peer_rx = 0, peer_tx = 0;
  std::memcpy(&peer_rx, answer + 1, 2);
  std::memcpy(&peer_tx, answer + 3, 2);
  if (control >= 0) ::close(control);
  if (!ok || !connect_udp(tx, peer_rx) || !connect_udp(rx, peer_tx) || !write_full(client, reply, sizeof reply)) {
    ::close(tx);
    ::close(rx);
    ::close(client);
    return;
  }
  std::thread([=] { join(client, tx, rx, true); }).detach();
}

void serve_remote(int control) {
  unsigned char hello[10];
  if (!read_full(control, hello, sizeof hello)) {
    ::close(control);
    return;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  std::memcpy(&a.sin_addr, hello, 4);
  std::memcpy(&a.sin_port, hello + 4, 2);
  std::uint16_t peer_tx = 0, peer_rx = 0;
  std::memcpy(&peer_tx, hello + 6, 2);
  std::memcpy(&peer_rx, hello + 8, 2);
  std::uint16_t rx_port = 0, tx_port = 0;
  const int rx = udp_socket(rx_port), tx = udp_socket(tx_port);
  const int plain = dial(a);
  const bool ok = plain >= 0 && connect_udp(rx, peer_tx) && connect_udp(tx, peer_rx);
  unsigned char answer[5] = {static_cast<unsigned char>(ok ? 0 : 1)};
  std::memcpy(answer + 1, &rx_port, 2);
  std::memcpy(answer + 3, &tx_port, 2);
  const bool told = write_full(control, answer, sizeof answer);
  ::close(control);
  if (!ok || !told) {
    if (plain >= 0) ::close(plain);
    ::close(rx);
    ::close(tx);
    return;
  }
  // The remote seals what the target sends (down) and opens what the client sent (up).
  std::thread([=] { join(plain, tx, rx, false); }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  serve_forever(argc, argv, "usage: floor_quic local|remote ...", g_key, g_frame, serve_local, serve_remote);
}
