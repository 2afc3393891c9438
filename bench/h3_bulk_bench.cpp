// Bulk transfer through one HTTP/3 CONNECT stream to masque-node on loopback: an upload that
// the node relays to a local sink and a download from a local source, with padding 0 and 1300.
// Prints MB/s and CPU seconds per GiB for the client (this process) and the node.
//
//   h3_bulk_bench [MiB per direction, default 1024]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "masque/core/h3_client.hpp"
#include "masque/core/padding.hpp"
#include "masque/core/tls.hpp"
#include "masque/testing/io.hpp"
#include "masque/testing/process.hpp"

namespace {

using namespace masque::core;
using namespace std::chrono_literals;

constexpr std::size_t CHUNK = 64 * 1024;

// Sink and source live in a forked process so that their CPU time counts for neither side.
struct Target {
  pid_t pid = -1;
  std::uint16_t sink_port = 0, source_port = 0;
};

void run_target(int report_fd, std::uint64_t source_bytes) {
  asio::io_context io(1);
  const auto lo = asio::ip::make_address("127.0.0.1");
  asio::ip::tcp::acceptor sink(io, {lo, 0}), source(io, {lo, 0});
  const std::uint16_t ports[2] = {sink.local_endpoint().port(), source.local_endpoint().port()};
  if (::write(report_fd, ports, sizeof ports) != sizeof ports) _exit(1);
  auto drain = [](asio::ip::tcp::socket s) -> asio::awaitable<void> {
    std::vector<std::uint8_t> buf(256 * 1024);
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), use_nothrow);
      if (ec) co_return;
    }
  };
  auto fill = [source_bytes](asio::ip::tcp::socket s) -> asio::awaitable<void> {
    std::vector<std::uint8_t> buf(256 * 1024, 0x5a);
    for (std::uint64_t left = source_bytes; left > 0;) {
      const auto n = std::min<std::uint64_t>(left, buf.size());
      auto [ec, w] = co_await asio::async_write(s, asio::buffer(buf.data(), n), use_nothrow);
      if (ec) co_return;
      left -= n;
    }
  };
  auto serve = [&](asio::ip::tcp::acceptor& a, bool is_sink) -> asio::awaitable<void> {
    for (;;) {
      auto [ec, s] = co_await a.async_accept(use_nothrow);
      if (ec) co_return;
      if (is_sink)
        asio::co_spawn(io, drain(std::move(s)), asio::detached);
      else
        asio::co_spawn(io, fill(std::move(s)), asio::detached);
    }
  };
  asio::co_spawn(io, serve(sink, true), asio::detached);
  asio::co_spawn(io, serve(source, false), asio::detached);
  io.run();
  _exit(0);
}

Target start_target(std::uint64_t source_bytes) {
  int p[2];
  if (::pipe(p) != 0) throw std::runtime_error("pipe");
  Target t;
  t.pid = ::fork();
  if (t.pid == 0) {
    ::close(p[0]);
    run_target(p[1], source_bytes);
  }
  ::close(p[1]);
  std::uint16_t ports[2];
  if (::read(p[0], ports, sizeof ports) != sizeof ports) throw std::runtime_error("target did not start");
  ::close(p[0]);
  t.sink_port = ports[0];
  t.source_port = ports[1];
  return t;
}

double self_cpu() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double proc_cpu(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  // Fields after the command name (which may hold spaces): utime and stime are 14 and 15.
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i)
    if (i >= 14) ticks += std::stod(field);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

asio::awaitable<void> upload(TunnelStream stream, std::uint64_t bytes) {
  auto [send, recv] = std::move(stream).split();
  std::vector<std::uint8_t> chunk(CHUNK, 0xa5);
  const Bytes b = Bytes::copy(chunk);
  for (std::uint64_t sent = 0; sent < bytes; sent += CHUNK) {
    if (!co_await send->send(b)) throw std::runtime_error("upload send failed");
  }
  if (!co_await send->finish()) throw std::runtime_error("upload finish failed");
  // The sink closes after the end; the stream then ends too.
  for (;;) {
    auto r = co_await recv->recv();
    if (!r || !*r) break;
  }
}

asio::awaitable<std::uint64_t> download(TunnelStream stream) {
  auto [send, recv] = std::move(stream).split();
  if (!co_await send->finish()) throw std::runtime_error("download finish failed");
  std::uint64_t got = 0;
  for (;;) {
    auto r = co_await recv->recv();
    if (!r) throw std::runtime_error("download failed: " + r.error().display());
    if (!*r) break;
    got += (*r)->size();
  }
  co_return got;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 1024;
  const std::uint64_t bytes = mib << 20;
  const Target target = start_target(bytes);  // before any thread exists
  const auto& pki = masque::testing::test_pki();
  masque::testing::IoRuntime rt(2);
  std::printf("HTTP/3 bulk transfer, one CONNECT stream, %llu MiB per direction\n",
              static_cast<unsigned long long>(mib));
  for (std::size_t padding : {std::size_t{0}, std::size_t{1300}}) {
    masque::testing::ChildProcess node(
        OLVEX_MASQUE_NODE,
        {"--h3-listen", "127.0.0.1:0", "--cert", pki.node_pem.string(), "--key", pki.node_key.string(), "--padding",
         std::to_string(padding), "--map", "sink.bench:9=127.0.0.1:" + std::to_string(target.sink_port), "--map",
         "source.bench:9=127.0.0.1:" + std::to_string(target.source_port)});
    auto port = node.wait_listening("h3");
    if (!port) return 1;
    auto tls = quic_client_tls(pki.ca_text(), false);
    auto client =
        make_h3_node_client(rt.executor(), {asio::ip::address_v4::any(), 0},
                            {asio::ip::make_address("127.0.0.1"), *port}, "127.0.0.1", std::nullopt, *tls, false);
    auto session = rt.run(client.value()->connect());
    if (!session) {
      std::fprintf(stderr, "connect: %s\n", session.error().display().c_str());
      return 1;
    }
    for (bool up : {true, false}) {
      const double c0 = self_cpu(), n0 = proc_cpu(node.pid());
      const auto t0 = std::chrono::steady_clock::now();
      rt.run(
          [&]() -> asio::awaitable<void> {
            auto stream = co_await (*session)->open_stream(TargetAddr(up ? "sink.bench" : "source.bench", 9));
            if (!stream) throw std::runtime_error(stream.error().display());
            TunnelStream s = std::move(*stream);
            if (padding > 0) s = pad_stream(std::move(s), padding);
            if (up) {
              co_await upload(std::move(s), bytes);
            } else if (co_await download(std::move(s)) != bytes) {
              throw std::runtime_error("short download");
            }
          }(),
          std::chrono::minutes(10));
      const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      const double gib = static_cast<double>(bytes) / (1 << 30);
      std::printf("  %-8s padding %4zu: %8.1f MB/s   client %.2f CPU s/GiB   node %.2f CPU s/GiB\n",
                  up ? "upload" : "download", padding, static_cast<double>(bytes) / 1e6 / secs, (self_cpu() - c0) / gib,
                  (proc_cpu(node.pid()) - n0) / gib);
      std::fflush(stdout);
    }
  }
  ::kill(target.pid, SIGTERM);
  ::waitpid(target.pid, nullptr, 0);
  return 0;
}
