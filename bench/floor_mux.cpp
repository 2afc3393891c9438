// The least setup time a tunnel can reach while the SOCKS5 handshake stays as it is and the
// remote answers each open before any client byte goes towards it, as a yardstick for
// bench/compare.sh. A SOCKS5 side and a remote side joined by ONE long-lived TCP connection that
// carries every client connection as a stream, each side one thread with one level-triggered
// epoll loop over non-blocking sockets: no dial to the remote per connection, no threads, no
// hand-off. The SOCKS side replies success at once, sends OPEN and holds the client's bytes until
// the remote's OK; the remote dials the target in a blocking connect() (on loopback it completes
// in the call) and answers OK. Records on the tunnel are [u32 length][AES-128-GCM ciphertext]
// [16-byte tag] with a nonce from a per-direction counter; their plaintext is [u32 stream id]
// [u8 type][body], and DATA bodies are 1300-byte padded frames laid out as in floor_relay. Writes
// that would block wait in poll() and stall the loop. Nothing is checked beyond the AEAD tag: a
// yardstick, not a product.
//
//   floor_mux local --listen ADDR:PORT --remote ADDR:PORT --key FILE [--padding N]
//   floor_mux remote --listen ADDR:PORT --key FILE [--padding N]
//     Prints "listening socks5 ADDR:PORT" (local) or "listening floor ADDR:PORT" (remote) when
//     ready. FILE holds the 16-byte key (both sides read the same file). The remote serves the
//     first tunnel connection only and exits when it ends.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "floor_common.hpp"

namespace {

using namespace floor_common;

// Stream id and record type in front of every record's body.
constexpr std::size_t PREFIX = 5;
// What one greedy read of the SOCKS handshake takes; bytes past the request are early data.
constexpr std::size_t HANDSHAKE_READ = 512;
// A write that cannot go on for this long ends its stream (or, on the tunnel, the process).
constexpr int WRITE_WAIT_MS = 30000;

enum class Type : std::uint8_t {
  OPEN = 1,   // local -> remote: IPv4 address (4 bytes) and port (2 bytes) of the target
  OK = 2,     // remote -> local: the target is connected
  FAIL = 3,   // remote -> local: the target could not be reached
  DATA = 4,   // padded frames of client or target bytes
  FIN = 5,    // the sender's socket gave EOF: half-close
  ABORT = 6,  // the sender's socket failed: both directions end (a download never sees EOF)
};

enum class Phase {
  GREETING,  // waiting for the SOCKS5 method list
  REQUEST,   // waiting for the CONNECT request
  OPENING,   // OPEN sent, client bytes held until the remote answers
  OPEN,      // relaying
};

struct Stream {
  std::uint32_t id = 0;
  int fd = -1;
  Phase phase = Phase::OPEN;
  bool read_done = false;                          // the socket gave EOF and the peer was sent FIN
  bool write_done = false;                         // the peer's FIN arrived and the socket was shut for writing
  std::size_t have = 0;                            // bytes in `hs`
  std::array<unsigned char, HANDSHAKE_READ> hs{};  // handshake bytes, then early data (local only)
};

std::array<unsigned char, 16> g_key;
std::size_t g_frame = 1300;
std::size_t g_frames_max = 0;
bool g_local = false;
int g_epoll = -1;
int g_tunnel = -1;
EVP_CIPHER_CTX* g_seal = nullptr;
EVP_CIPHER_CTX* g_open = nullptr;
std::uint64_t g_tx_counter = 0;
std::uint64_t g_rx_counter = 0;
std::uint32_t g_next_id = 1;
std::unordered_map<std::uint32_t, std::unique_ptr<Stream>> g_streams;
std::vector<Stream*> g_by_fd;
// One DATA record being built: client bytes are read straight into its frames.
std::vector<unsigned char> g_data;
std::vector<iovec> g_data_iov;
// Payloads of consecutive DATA records for one stream, written with one writev.
Stream* g_pending = nullptr;
std::vector<iovec> g_pending_iov;

bool wait_writable(int fd) {
  pollfd p{fd, POLLOUT, 0};
  return ::poll(&p, 1, WRITE_WAIT_MS) == 1 && (p.revents & POLLOUT) != 0;
}

// The whole iovec array onto a non-blocking socket, waiting in poll() while it would block.
bool writev_fully(int fd, iovec* iov, std::size_t count) {
  std::size_t i = 0;
  while (i < count) {
    const ssize_t w = ::writev(fd, iov + i, static_cast<int>(std::min<std::size_t>(count - i, IOV_MAX)));
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN && wait_writable(fd)) continue;
      return false;
    }
    auto left = static_cast<std::size_t>(w);
    while (i < count && left >= iov[i].iov_len) left -= iov[i++].iov_len;
    if (left > 0) {
      iov[i].iov_base = static_cast<unsigned char*>(iov[i].iov_base) + left;
      iov[i].iov_len -= left;
    }
  }
  return true;
}

bool write_fully(int fd, const void* p, std::size_t n) {
  iovec one{const_cast<void*>(p), n};
  return writev_fully(fd, &one, 1);
}

// Seals the `plain` bytes after the record's header in place and writes the whole record.
void seal_and_send(unsigned char* rec, std::size_t plain) {
  const std::size_t len = seal_record(g_seal, rec, plain, g_tx_counter++, g_local);
  if (!write_fully(g_tunnel, rec, len)) die("tunnel write");
}

void send_control(Type type, std::uint32_t id, const unsigned char* body = nullptr, std::size_t len = 0) {
  std::array<unsigned char, HEADER + PREFIX + 6 + TAG> rec{};
  put_u32(rec.data() + HEADER, id);
  rec[HEADER + 4] = static_cast<unsigned char>(type);
  if (len > 0) std::memcpy(rec.data() + HEADER + PREFIX, body, len);
  seal_and_send(rec.data(), PREFIX + len);
}

// Frames the `got` bytes already in g_data's payload slots and sends them as one DATA record.
void send_data_record(std::uint32_t id, std::size_t got) {
  unsigned char* rec = g_data.data();
  put_u32(rec + HEADER, id);
  rec[HEADER + 4] = static_cast<unsigned char>(Type::DATA);
  const std::size_t payload = g_frame - 2;
  const std::size_t frames = (got + payload - 1) / payload;
  for (std::size_t k = 0; k < frames; ++k) {
    const std::size_t len = std::min(payload, got - k * payload);
    unsigned char* f = rec + HEADER + PREFIX + k * g_frame;
    f[0] = static_cast<unsigned char>(len >> 8);
    f[1] = static_cast<unsigned char>(len);
    if (len < payload) std::memset(f + 2 + len, 0, payload - len);
  }
  seal_and_send(rec, PREFIX + frames * g_frame);
}

// Early bytes (at most HANDSHAKE_READ, so they fit one record) copied into the frames.
void send_data_bytes(std::uint32_t id, const unsigned char* p, std::size_t n) {
  for (std::size_t k = 0, off = 0; off < n; ++k) {
    const std::size_t len = std::min(g_data_iov[k].iov_len, n - off);
    std::memcpy(g_data_iov[k].iov_base, p + off, len);
    off += len;
  }
  send_data_record(id, n);
}

void watch(int fd, std::uint32_t events, int op) {
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = fd;
  if (::epoll_ctl(g_epoll, op, fd, &ev) != 0) die("epoll_ctl");
}

Stream& add_stream(std::uint32_t id, int fd, Phase phase) {
  auto s = std::make_unique<Stream>();
  s->id = id;
  s->fd = fd;
  s->phase = phase;
  if (static_cast<std::size_t>(fd) >= g_by_fd.size()) g_by_fd.resize(static_cast<std::size_t>(fd) * 2 + 16);
  g_by_fd[static_cast<std::size_t>(fd)] = s.get();
  Stream& ref = *s;
  g_streams[id] = std::move(s);
  watch(fd, EPOLLIN, EPOLL_CTL_ADD);
  return ref;
}

// Closing the socket also takes it out of the epoll set (no descriptor is duplicated).
void close_stream(Stream& s) {
  if (g_pending == &s) {
    g_pending = nullptr;
    g_pending_iov.clear();
  }
  g_by_fd[static_cast<std::size_t>(s.fd)] = nullptr;
  ::close(s.fd);
  g_streams.erase(s.id);
}

// A failed socket ends both directions; the peer learns of it unless it never heard of the stream.
void abort_stream(Stream& s) {
  if (s.phase == Phase::OPENING || s.phase == Phase::OPEN) send_control(Type::ABORT, s.id);
  close_stream(s);
}

// Socket bytes -> one DATA record per read; EOF -> FIN.
void on_readable(Stream& s) {
  const ssize_t n = ::readv(s.fd, g_data_iov.data(), static_cast<int>(g_frames_max));
  if (n > 0) {
    send_data_record(s.id, static_cast<std::size_t>(n));
    return;
  }
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n < 0) {
    abort_stream(s);
    return;
  }
  send_control(Type::FIN, s.id);
  s.read_done = true;
  if (s.write_done) {
    close_stream(s);
    return;
  }
  // Level-triggered: a socket at EOF would report itself readable for ever.
  watch(s.fd, 0, EPOLL_CTL_MOD);
}

void flush_pending() {
  if (g_pending == nullptr) return;
  Stream* s = g_pending;
  g_pending = nullptr;
  if (!g_pending_iov.empty() && !writev_fully(s->fd, g_pending_iov.data(), g_pending_iov.size())) abort_stream(*s);
  g_pending_iov.clear();
}

void on_data(Stream& s, unsigned char* body, std::size_t len) {
  if (s.phase != Phase::OPEN || s.write_done) return;
  if (g_pending != &s) {
    flush_pending();
    g_pending = &s;
  }
  for (std::size_t off = 0; off + g_frame <= len; off += g_frame) {
    const std::size_t n = (std::size_t{body[off]} << 8) | body[off + 1];
    if (n > 0) g_pending_iov.push_back({body + off + 2, std::min(n, g_frame - 2)});
  }
}

void on_fin(Stream& s) {
  ::shutdown(s.fd, SHUT_WR);
  s.write_done = true;
  if (s.read_done) close_stream(s);
}

// ---- local: the SOCKS5 side ----

void on_accept(int lfd) {
  const int fd = ::accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK);
  if (fd < 0) return;
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  add_stream(g_next_id++, fd, Phase::GREETING);
}

void consume(Stream& s, std::size_t n) {
  std::memmove(s.hs.data(), s.hs.data() + n, s.have - n);
  s.have -= n;
}

void on_handshake(Stream& s) {
  const ssize_t n = ::read(s.fd, s.hs.data() + s.have, s.hs.size() - s.have);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n <= 0) {
    close_stream(s);
    return;
  }
  s.have += static_cast<std::size_t>(n);
  if (s.phase == Phase::GREETING) {
    if (s.have < 2 || s.have < 2 + std::size_t{s.hs[1]}) return;
    static constexpr unsigned char NO_AUTH[2] = {5, 0};
    if (s.hs[0] != 5 || std::memchr(s.hs.data() + 2, 0, s.hs[1]) == nullptr ||
        !write_fully(s.fd, NO_AUTH, sizeof NO_AUTH)) {
      close_stream(s);
      return;
    }
    consume(s, 2 + std::size_t{s.hs[1]});
    s.phase = Phase::REQUEST;
  }
  if (s.have < 10) return;
  if (s.hs[0] != 5 || s.hs[1] != 1 || s.hs[3] != 1) {
    close_stream(s);
    return;
  }
  // OPEN goes first: the remote's connect runs while the client takes in the reply.
  send_control(Type::OPEN, s.id, s.hs.data() + 4, 6);
  s.phase = Phase::OPENING;
  static constexpr unsigned char SUCCESS[10] = {5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  if (!write_fully(s.fd, SUCCESS, sizeof SUCCESS)) {
    abort_stream(s);
    return;
  }
  consume(s, 10);
  // Nothing more is read from the client until the remote has answered.
  watch(s.fd, 0, EPOLL_CTL_MOD);
}

void on_ok(Stream& s) {
  if (s.phase != Phase::OPENING) return;
  s.phase = Phase::OPEN;
  if (s.have > 0) send_data_bytes(s.id, s.hs.data(), s.have);
  s.have = 0;
  watch(s.fd, EPOLLIN, EPOLL_CTL_MOD);
  // The client has usually sent its first bytes during the round trip: take them without
  // waiting for the next epoll_wait.
  on_readable(s);
}

void on_client_event(Stream& s, std::uint32_t events) {
  if (s.phase == Phase::GREETING || s.phase == Phase::REQUEST) {
    on_handshake(s);
  } else if (s.phase == Phase::OPEN && !s.read_done) {
    on_readable(s);
  } else if ((events & (EPOLLERR | EPOLLHUP)) != 0) {
    // A reset while the socket is not read from.
    abort_stream(s);
  }
}

// ---- remote: the target side ----

void on_open(std::uint32_t id, const unsigned char* body, std::size_t len) {
  if (len != 6 || g_streams.contains(id)) die("bad OPEN");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  std::memcpy(&a.sin_addr, body, 4);
  std::memcpy(&a.sin_port, body + 4, 2);
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) ::close(fd);
    send_control(Type::FAIL, id);
    return;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  add_stream(id, fd, Phase::OPEN);
  send_control(Type::OK, id);
}

void on_target_event(Stream& s, std::uint32_t events) {
  if (!s.read_done) {
    on_readable(s);
  } else if ((events & (EPOLLERR | EPOLLHUP)) != 0) {
    abort_stream(s);
  }
}

// ---- the tunnel ----

void on_record(std::uint32_t id, Type type, unsigned char* body, std::size_t len) {
  if (type != Type::DATA) flush_pending();
  if (type == Type::OPEN) {
    if (g_local) die("OPEN at the local side");
    on_open(id, body, len);
    return;
  }
  const auto it = g_streams.find(id);
  // Records for a stream this side has already ended are dropped.
  if (it == g_streams.end()) return;
  Stream& s = *it->second;
  switch (type) {
    case Type::DATA:
      on_data(s, body, len);
      break;
    case Type::OK:
      on_ok(s);
      break;
    case Type::FIN:
      on_fin(s);
      break;
    case Type::FAIL:
    case Type::ABORT:
      close_stream(s);
      break;
    default:
      die("bad record type");
  }
}

// As many records as have arrived, each opened in place.
void on_tunnel() {
  static std::vector<unsigned char> buf(1024 * 1024);
  static std::size_t have = 0;
  const ssize_t n = ::read(g_tunnel, buf.data() + have, buf.size() - have);
  if (n == 0) std::exit(0);
  if (n < 0) {
    if (errno == EAGAIN || errno == EINTR) return;
    die("tunnel read");
  }
  have += static_cast<std::size_t>(n);
  std::size_t pos = 0;
  while (have - pos >= HEADER) {
    const std::size_t rec_len = get_u32(buf.data() + pos);
    if (rec_len < PREFIX + TAG || rec_len > buf.size() - HEADER) die("bad record");
    if (have - pos < HEADER + rec_len) break;
    unsigned char* body = buf.data() + pos + HEADER;
    const std::size_t plain = rec_len - TAG;
    if (!open_record(g_open, body, plain, g_rx_counter++, !g_local)) die("bad tag");
    on_record(get_u32(body), static_cast<Type>(body[4]), body + PREFIX, plain - PREFIX);
    pos += HEADER + rec_len;
  }
  // The pending payloads point into `buf`: write them before it moves.
  flush_pending();
  std::memmove(buf.data(), buf.data() + pos, have - pos);
  have -= pos;
}

void tune_tunnel(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

void setup_crypto() {
  g_seal = EVP_CIPHER_CTX_new();
  g_open = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(g_seal, EVP_aes_128_gcm(), nullptr, g_key.data(), nullptr);
  EVP_DecryptInit_ex(g_open, EVP_aes_128_gcm(), nullptr, g_key.data(), nullptr);
  const std::size_t payload = g_frame - 2;
  g_frames_max = (CLIENT_READ + payload - 1) / payload;
  g_data.resize(HEADER + PREFIX + g_frames_max * g_frame + TAG);
  g_data_iov.resize(g_frames_max);
  for (std::size_t k = 0; k < g_frames_max; ++k) {
    g_data_iov[k].iov_base = g_data.data() + HEADER + PREFIX + k * g_frame + 2;
    g_data_iov[k].iov_len = std::min(payload, CLIENT_READ - k * payload);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) die("usage: floor_mux local|remote ...");
  // A peer that has gone ends its stream, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  // A thousand held connections need a thousand descriptors on each side.
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &r);
  }
  const std::string mode = argv[1];
  g_key = read_key(arg(argc, argv, "--key"));
  g_frame = std::stoul(arg(argc, argv, "--padding", "1300"));
  if (g_frame < 3 || g_frame > 65537) die("padding");
  g_local = mode == "local";
  setup_crypto();
  g_epoll = ::epoll_create1(0);
  if (g_epoll < 0) die("epoll_create1");
  int lfd = -1;
  if (g_local) {
    const sockaddr_in remote = parse_addr(arg(argc, argv, "--remote"));
    g_tunnel = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(g_tunnel, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) die("connect remote");
    lfd = listen_on(arg(argc, argv, "--listen"), "socks5", 4096);
    ::fcntl(lfd, F_SETFL, ::fcntl(lfd, F_GETFL) | O_NONBLOCK);
    watch(lfd, EPOLLIN, EPOLL_CTL_ADD);
  } else {
    const int tl = listen_on(arg(argc, argv, "--listen"), "floor", 4096);
    g_tunnel = ::accept(tl, nullptr, nullptr);
    if (g_tunnel < 0) die("accept");
    ::close(tl);
  }
  tune_tunnel(g_tunnel);
  watch(g_tunnel, EPOLLIN, EPOLL_CTL_ADD);
  std::array<epoll_event, 256> events;
  for (;;) {
    const int n = ::epoll_wait(g_epoll, events.data(), static_cast<int>(events.size()), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      die("epoll_wait");
    }
    for (int i = 0; i < n; ++i) {
      const int fd = events[static_cast<std::size_t>(i)].data.fd;
      const std::uint32_t ev = events[static_cast<std::size_t>(i)].events;
      if (fd == g_tunnel) {
        on_tunnel();
      } else if (fd == lfd) {
        on_accept(lfd);
      } else if (static_cast<std::size_t>(fd) < g_by_fd.size() && g_by_fd[static_cast<std::size_t>(fd)] != nullptr) {
        // An event for a descriptor closed earlier in this batch may reach its successor: a
        // read that would block is all it costs.
        Stream& s = *g_by_fd[static_cast<std::size_t>(fd)];
        if (g_local) {
          on_client_event(s, ev);
        } else {
          on_target_event(s, ev);
        }
      }
    }
  }
}
