// Load generator for comparing SOCKS5 proxies on loopback. Plain blocking sockets and one thread
// per connection, so the client itself stays far from being the limit.
//
//   socks_bench target [ADDR:PORT]
//     Prints "listening target ADDR:PORT" and serves until killed. The first byte a connection
//     sends picks what it gets: 'D' an endless download; 'U' an upload sink for chunks with a
//     4-byte length up to an empty one, answered with the byte count (8 bytes, big-endian); 'E'
//     an echo of everything that follows.
//
//   socks_bench client --target ADDR:PORT [--socks ADDR:PORT] --mode download|upload|setup|idle|burst
//                      [--conns N] [--seconds S] [--count N] [--cpu-pids P,..] [--rss-pids P,..]
//                      [--rss-all-pids P,..]
//     Prints one JSON line with the figures. --cpu-pids and --rss-pids name processes whose
//     CPU time (utime+stime) and VmRSS are measured; each includes its descendants. Idle mode
//     also reports the VmRSS of --rss-all-pids (both sides of the proxy) per connection.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t BULK_CHUNK = 256 * 1024;
constexpr std::size_t ECHO_LEN = 100;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "socks_bench: %s\n", why.c_str());
  std::exit(1);
}

std::optional<sockaddr_in> parse_addr(const std::string& s) {
  const auto colon = s.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  if (inet_pton(AF_INET, s.substr(0, colon).c_str(), &a.sin_addr) != 1) return std::nullopt;
  char* end = nullptr;
  const long port = std::strtol(s.c_str() + colon + 1, &end, 10);
  if (*end != '\0' || port < 0 || port > 65535) return std::nullopt;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  return a;
}

void raise_fd_limit() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
  }
}

bool write_all(int fd, const void* data, std::size_t len) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (len > 0) {
    const ssize_t n = ::send(fd, p, len, MSG_NOSIGNAL);
    if (n <= 0) return false;
    p += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

bool read_all(int fd, void* data, std::size_t len) {
  auto* p = static_cast<std::uint8_t*>(data);
  while (len > 0) {
    const ssize_t n = ::recv(fd, p, len, 0);
    if (n <= 0) return false;
    p += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

// ---- target ----

void serve_connection(int fd) {
  std::uint8_t cmd = 0;
  if (!read_all(fd, &cmd, 1)) {
    ::close(fd);
    return;
  }
  if (cmd == 'D') {
    std::vector<std::uint8_t> buf(BULK_CHUNK, 0x5a);
    while (write_all(fd, buf.data(), buf.size())) {
    }
  } else if (cmd == 'U') {
    // Length-prefixed chunks up to an empty one: not every proxy passes a half-close on.
    std::vector<std::uint8_t> buf(BULK_CHUNK);
    std::uint64_t total = 0;
    for (;;) {
      std::uint8_t hdr[4];
      if (!read_all(fd, hdr, sizeof hdr)) break;
      std::size_t len = std::size_t{hdr[0]} << 24 | std::size_t{hdr[1]} << 16 | std::size_t{hdr[2]} << 8 | hdr[3];
      if (len == 0) break;
      while (len > 0) {
        const ssize_t n = ::recv(fd, buf.data(), std::min(len, buf.size()), 0);
        if (n <= 0) break;
        len -= static_cast<std::size_t>(n);
        total += static_cast<std::uint64_t>(n);
      }
      if (len > 0) break;
    }
    std::uint8_t be[8];
    for (int i = 0; i < 8; ++i) be[i] = static_cast<std::uint8_t>(total >> (56 - 8 * i));
    write_all(fd, be, sizeof be);
  } else if (cmd == 'E') {
    std::uint8_t buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0 || !write_all(fd, buf, static_cast<std::size_t>(n))) break;
    }
  }
  ::close(fd);
}

int run_target(const std::string& listen) {
  raise_fd_limit();
  auto addr = parse_addr(listen);
  if (!addr) die("bad listen address " + listen);
  const int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&*addr), sizeof *addr) != 0 || ::listen(lfd, 4096) != 0)
    die(std::string("cannot listen: ") + std::strerror(errno));
  socklen_t len = sizeof *addr;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&*addr), &len);
  char ip[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &addr->sin_addr, ip, sizeof ip);
  std::printf("listening target %s:%u\n", ip, ntohs(addr->sin_port));
  std::fflush(stdout);
  // Idle runs hold a thousand connections: small stacks keep the target's footprint modest.
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 128 * 1024);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  for (;;) {
    const int fd = ::accept(lfd, nullptr, nullptr);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE) continue;
      die(std::string("accept: ") + std::strerror(errno));
    }
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    pthread_t t;
    auto* arg = new int(fd);
    if (pthread_create(
            &t, &attr,
            [](void* p) -> void* {
              const int f = *static_cast<int*>(p);
              delete static_cast<int*>(p);
              serve_connection(f);
              return nullptr;
            },
            arg) != 0) {
      delete arg;
      ::close(fd);
    }
  }
}

// ---- process figures ----

std::map<int, int> parent_map() {
  std::map<int, int> ppid;
  DIR* d = opendir("/proc");
  if (!d) return ppid;
  while (auto* e = readdir(d)) {
    const int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    if (!std::getline(f, line)) continue;
    const auto rp = line.rfind(')');
    if (rp == std::string::npos) continue;
    std::istringstream rest(line.substr(rp + 2));
    std::string state;
    int parent = 0;
    rest >> state >> parent;
    ppid[pid] = parent;
  }
  closedir(d);
  return ppid;
}

// The named processes and all their descendants.
std::vector<int> with_descendants(const std::vector<int>& roots) {
  if (roots.empty()) return {};
  const auto ppid = parent_map();
  std::set<int> all(roots.begin(), roots.end());
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, parent] : ppid)
      if (all.contains(parent) && all.insert(pid).second) grew = true;
  }
  return {all.begin(), all.end()};
}

double cpu_seconds(const std::vector<int>& pids) {
  static const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  double total = 0;
  for (int pid : pids) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(f, line)) continue;
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // Fields after the command: state is field 3; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stoull(field);
      if (i == 15) stime = std::stoull(field);
    }
    total += static_cast<double>(utime + stime) / tick;
  }
  return total;
}

long rss_kib(const std::vector<int>& pids) {
  long total = 0;
  for (int pid : pids) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
      if (line.rfind("VmRSS:", 0) == 0) total += std::atol(line.c_str() + 6);
  }
  return total;
}

double self_cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

// ---- client ----

struct ClientOptions {
  sockaddr_in target{};
  std::optional<sockaddr_in> socks;
  std::string mode;
  int conns = 1;
  double seconds = 5;
  int count = 2000;
  // rss_pids: the user's side of the proxy; rss_all_pids: both sides (the user's and the server's).
  std::vector<int> cpu_pids, rss_pids, rss_all_pids;
};

// A connection to the target, through the SOCKS5 proxy when one is given. Returns -1 on failure.
// With `marks`, the moments the TCP connect, the method reply and the SOCKS reply completed.
int open_stream(const ClientOptions& o, Clock::time_point* marks = nullptr) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval tv{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  const sockaddr_in& first = o.socks ? *o.socks : o.target;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&first), sizeof first) != 0) {
    ::close(fd);
    return -1;
  }
  if (marks) marks[0] = Clock::now();
  if (o.socks) {
    const std::uint8_t hello[] = {5, 1, 0};
    std::uint8_t method[2];
    std::uint8_t req[10] = {5, 1, 0, 1};
    std::memcpy(req + 4, &o.target.sin_addr, 4);
    std::memcpy(req + 8, &o.target.sin_port, 2);
    std::uint8_t reply[10];
    if (!write_all(fd, hello, sizeof hello) || !read_all(fd, method, 2) || method[0] != 5 || method[1] != 0) {
      ::close(fd);
      return -1;
    }
    if (marks) marks[1] = Clock::now();
    if (!write_all(fd, req, sizeof req) || !read_all(fd, reply, 4) || reply[1] != 0) {
      ::close(fd);
      return -1;
    }
    // The bound address: IPv4 (4 bytes) or IPv6 (16 bytes), then the port.
    std::uint8_t rest[18];
    const std::size_t more = reply[3] == 4 ? 18 : reply[3] == 1 ? 6 : 0;
    if (more == 0 || !read_all(fd, rest, more)) {
      ::close(fd);
      return -1;
    }
  } else if (marks) {
    marks[1] = marks[0];
  }
  if (marks) marks[2] = Clock::now();
  return fd;
}

std::string json_num(double v) {
  if (!std::isfinite(v)) return "null";
  char b[64];
  std::snprintf(b, sizeof b, "%.6g", v);
  return b;
}

int run_bulk(const ClientOptions& o, bool download) {
  std::vector<int> fds;
  for (int i = 0; i < o.conns; ++i) {
    const int fd = open_stream(o);
    if (fd < 0) die("cannot open a stream");
    const std::uint8_t cmd = download ? 'D' : 'U';
    if (!write_all(fd, &cmd, 1)) die("cannot start the transfer");
    fds.push_back(fd);
  }
  const auto cpu_pids = with_descendants(o.cpu_pids);
  std::atomic<std::uint64_t> total{0};
  std::atomic<bool> failed{false};
  std::mutex why_mu;
  std::string why;
  auto fail = [&](const char* step) {
    const int err = errno;
    std::lock_guard lk(why_mu);
    if (!failed.exchange(true)) why = std::string(step) + ": " + (err ? std::strerror(err) : "connection closed");
  };
  Clock::time_point start, deadline;
  double cpu0 = 0, self0 = 0;
  std::barrier sync(o.conns + 1);
  std::vector<Clock::time_point> ends(static_cast<std::size_t>(o.conns));
  std::vector<std::thread> threads;
  for (int i = 0; i < o.conns; ++i) {
    threads.emplace_back([&, i] {
      const int fd = fds[static_cast<std::size_t>(i)];
      std::vector<std::uint8_t> buf(BULK_CHUNK, 0xa5);
      sync.arrive_and_wait();
      std::uint64_t moved = 0;
      errno = 0;
      if (download) {
        while (Clock::now() < deadline) {
          const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
          if (n <= 0) {
            fail("download read");
            break;
          }
          moved += static_cast<std::uint64_t>(n);
        }
      } else {
        std::uint8_t hdr[4] = {std::uint8_t(buf.size() >> 24), std::uint8_t(buf.size() >> 16),
                               std::uint8_t(buf.size() >> 8), std::uint8_t(buf.size())};
        while (Clock::now() < deadline) {
          errno = 0;
          if (!write_all(fd, hdr, sizeof hdr) || !write_all(fd, buf.data(), buf.size())) {
            fail("upload write");
            break;
          }
        }
        const std::uint8_t end[4] = {};
        std::uint8_t be[8];
        errno = 0;
        if (!write_all(fd, end, sizeof end) || !read_all(fd, be, sizeof be)) fail("upload byte count");
        for (int k = 0; k < 8; ++k) moved = (moved << 8) | be[k];
      }
      ends[static_cast<std::size_t>(i)] = Clock::now();
      total += moved;
    });
  }
  cpu0 = cpu_seconds(cpu_pids);
  self0 = self_cpu_seconds();
  start = Clock::now();
  deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
  sync.arrive_and_wait();
  for (auto& t : threads) t.join();
  const auto end = *std::max_element(ends.begin(), ends.end());
  const double cpu = cpu_seconds(cpu_pids) - cpu0;
  const double self = self_cpu_seconds() - self0;
  for (int fd : fds) ::close(fd);
  if (failed) die("a transfer failed (" + why + ")");
  const double secs = std::chrono::duration<double>(end - start).count();
  const double bytes = static_cast<double>(total.load());
  const double gib = bytes / double(1ull << 30);
  std::printf(
      "{\"mode\":\"%s\",\"conns\":%d,\"bytes\":%.0f,\"secs\":%s,\"mbps\":%s,\"proxy_cpu_s\":%s,"
      "\"proxy_cpu_s_per_gib\":%s,\"client_cpu_s\":%s,\"client_cpu_s_per_gib\":%s}\n",
      o.mode.c_str(), o.conns, bytes, json_num(secs).c_str(), json_num(bytes / secs / 1e6).c_str(),
      json_num(cpu).c_str(), cpu_pids.empty() ? "null" : json_num(cpu / gib).c_str(), json_num(self).c_str(),
      json_num(self / gib).c_str());
  return 0;
}

bool echo_once(int fd) {
  std::uint8_t msg[ECHO_LEN + 1];
  msg[0] = 'E';
  std::memset(msg + 1, 'x', ECHO_LEN);
  std::uint8_t back[ECHO_LEN];
  return write_all(fd, msg, sizeof msg) && read_all(fd, back, sizeof back) && std::memcmp(back, msg + 1, ECHO_LEN) == 0;
}

// The p-th fraction of sorted samples.
double percentile(const std::vector<double>& sorted, double p) {
  const auto idx = static_cast<std::size_t>(std::ceil(p * static_cast<double>(sorted.size()))) - 1;
  return sorted[std::min(idx, sorted.size() - 1)];
}

// Round trips of ECHO_LEN bytes over one connection already open: what one exchange through the
// path costs without the connection's setup.
std::vector<double> echo_round_trips(const ClientOptions& o) {
  std::vector<double> us;
  const int fd = open_stream(o);
  if (fd < 0 || !echo_once(fd)) die("cannot open a stream");
  std::uint8_t msg[ECHO_LEN];
  std::memset(msg, 'y', ECHO_LEN);
  std::uint8_t back[ECHO_LEN];
  for (int i = 0; i < o.count; ++i) {
    const auto t0 = Clock::now();
    if (!write_all(fd, msg, sizeof msg) || !read_all(fd, back, sizeof back)) die("echo round trip failed");
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  ::close(fd);
  std::sort(us.begin(), us.end());
  return us;
}

int run_setup(const ClientOptions& o) {
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(o.count));
  // Where each setup's time went: TCP connect, method exchange, SOCKS request, first echo.
  std::array<std::vector<double>, 4> phase;
  int failures = 0;
  for (int i = 0; i < o.count; ++i) {
    Clock::time_point marks[3];
    const auto t0 = Clock::now();
    const int fd = open_stream(o, marks);
    const bool ok = fd >= 0 && echo_once(fd);
    const auto t1 = Clock::now();
    if (fd >= 0) ::close(fd);
    if (!ok) {
      ++failures;
      continue;
    }
    const Clock::time_point edges[5] = {t0, marks[0], marks[1], marks[2], t1};
    for (std::size_t k = 0; k < phase.size(); ++k)
      phase[k].push_back(std::chrono::duration<double, std::micro>(edges[k + 1] - edges[k]).count());
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  if (us.empty()) die("every exchange failed");
  std::sort(us.begin(), us.end());
  for (auto& p : phase) std::sort(p.begin(), p.end());
  const auto rtt = echo_round_trips(o);
  std::printf(
      "{\"mode\":\"setup\",\"count\":%zu,\"failures\":%d,\"p50_us\":%s,\"p99_us\":%s,\"rtt_p50_us\":%s,"
      "\"connect_p50_us\":%s,\"method_p50_us\":%s,\"request_p50_us\":%s,\"echo_p50_us\":%s}\n",
      us.size(), failures, json_num(percentile(us, 0.50)).c_str(), json_num(percentile(us, 0.99)).c_str(),
      json_num(percentile(rtt, 0.50)).c_str(), json_num(percentile(phase[0], 0.50)).c_str(),
      json_num(percentile(phase[1], 0.50)).c_str(), json_num(percentile(phase[2], 0.50)).c_str(),
      json_num(percentile(phase[3], 0.50)).c_str());
  return failures == 0 ? 0 : 1;
}

// KiB per connection between two readings; null without processes to read.
std::string per_conn(const std::vector<int>& pids, long before, long after, int conns) {
  return pids.empty() ? "null" : json_num(static_cast<double>(after - before) / conns);
}

int run_idle(const ClientOptions& o) {
  const auto rss_pids = with_descendants(o.rss_pids);
  const auto all_pids = with_descendants(o.rss_all_pids);
  // Warm the path once so that one-time costs (session setup) are not charged to the connections.
  {
    const int fd = open_stream(o);
    if (fd < 0 || !echo_once(fd)) die("cannot open a stream");
    ::close(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long before = rss_kib(rss_pids);
  const long all_before = rss_kib(all_pids);
  std::vector<int> fds;
  for (int i = 0; i < o.conns; ++i) {
    const int fd = open_stream(o);
    if (fd < 0 || !echo_once(fd)) die("cannot open idle stream " + std::to_string(i));
    fds.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Per-connection server processes (sshd's) exist only now.
  const long after = rss_kib(with_descendants(o.rss_pids));
  const long all_after = rss_kib(with_descendants(o.rss_all_pids));
  for (int fd : fds) ::close(fd);
  std::printf(
      "{\"mode\":\"idle\",\"conns\":%d,\"rss_before_kib\":%ld,\"rss_after_kib\":%ld,\"rss_per_conn_kib\":%s,"
      "\"rss_all_before_kib\":%ld,\"rss_all_after_kib\":%ld,\"rss_all_per_conn_kib\":%s}\n",
      o.conns, before, after, per_conn(rss_pids, before, after, o.conns).c_str(), all_before, all_after,
      per_conn(all_pids, all_before, all_after, o.conns).c_str());
  return 0;
}

// N connections opened at the same moment, one thread each, as a messenger does when the network
// comes back: the time until the last of them has echoed, and how many failed.
int run_burst(const ClientOptions& o) {
  {
    const int fd = open_stream(o);
    if (fd < 0 || !echo_once(fd)) die("cannot open a stream");
    ::close(fd);
  }
  std::barrier sync(o.conns + 1);
  std::vector<int> fds(static_cast<std::size_t>(o.conns), -1);
  std::vector<Clock::time_point> done(static_cast<std::size_t>(o.conns));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < o.conns; ++i) {
    threads.emplace_back([&, i] {
      sync.arrive_and_wait();
      const int fd = open_stream(o);
      if (fd < 0 || !echo_once(fd)) ++failures;
      done[static_cast<std::size_t>(i)] = Clock::now();
      fds[static_cast<std::size_t>(i)] = fd;
    });
  }
  const auto start = Clock::now();
  sync.arrive_and_wait();
  for (auto& t : threads) t.join();
  const auto last = *std::max_element(done.begin(), done.end());
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
  std::printf("{\"mode\":\"burst\",\"conns\":%d,\"failures\":%d,\"all_echoed_s\":%s}\n", o.conns, failures.load(),
              json_num(std::chrono::duration<double>(last - start).count()).c_str());
  return failures == 0 ? 0 : 1;
}

std::vector<int> parse_pids(const std::string& s) {
  std::vector<int> out;
  std::istringstream in(s);
  std::string part;
  while (std::getline(in, part, ','))
    if (!part.empty()) out.push_back(std::atoi(part.c_str()));
  return out;
}

int run_client(int argc, char** argv) {
  raise_fd_limit();
  ClientOptions o;
  bool have_target = false;
  for (int i = 2; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) die("missing value for " + flag);
    const std::string v = argv[++i];
    if (flag == "--target") {
      auto a = parse_addr(v);
      if (!a) die("bad --target " + v);
      o.target = *a;
      have_target = true;
    } else if (flag == "--socks") {
      o.socks = parse_addr(v);
      if (!o.socks) die("bad --socks " + v);
    } else if (flag == "--mode") {
      o.mode = v;
    } else if (flag == "--conns") {
      o.conns = std::max(1, std::atoi(v.c_str()));
    } else if (flag == "--seconds") {
      o.seconds = std::atof(v.c_str());
    } else if (flag == "--count") {
      o.count = std::max(1, std::atoi(v.c_str()));
    } else if (flag == "--cpu-pids") {
      o.cpu_pids = parse_pids(v);
    } else if (flag == "--rss-pids") {
      o.rss_pids = parse_pids(v);
    } else if (flag == "--rss-all-pids") {
      o.rss_all_pids = parse_pids(v);
    } else {
      die("unknown option " + flag);
    }
  }
  if (!have_target) die("--target is required");
  if (o.mode == "download" || o.mode == "upload") return run_bulk(o, o.mode == "download");
  if (o.mode == "setup") return run_setup(o);
  if (o.mode == "idle") return run_idle(o);
  if (o.mode == "burst") return run_burst(o);
  die("--mode must be download, upload, setup, idle or burst");
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  if (what == "target") return run_target(argc > 2 ? argv[2] : "127.0.0.1:0");
  if (what == "client") return run_client(argc, argv);
  std::fprintf(stderr, "usage: socks_bench target [ADDR:PORT] | socks_bench client --target ADDR:PORT ...\n");
  return 2;
}
