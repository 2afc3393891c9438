// Bulk transfer through one HTTP/2 CONNECT stream to masque-node on loopback: upload to a sink
// and download from a source, with padding 0 and 1300. Prints MB/s and CPU seconds per GiB for
// the client (this process) and the node (the child process).
//
//   h2_bulk_bench [MiB per direction, default 1024]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "masque/core/async.hpp"
#include "masque/core/h2_client.hpp"
#include "masque/core/padding.hpp"
#include "masque/testing/io.hpp"
#include "masque/testing/process.hpp"

namespace {

using namespace masque::core;
using masque::testing::ChildProcess;
using masque::testing::test_pki;

const asio::ip::address LOOPBACK = asio::ip::make_address("127.0.0.1");
constexpr std::size_t CHUNK = 64 * 1024;

// The target runs in a forked process so that its CPU time counts for neither side: port 1 of
// the pair is a sink (reads until EOF, then closes), port 2 a source (writes `bytes`, closes).
struct Target {
  pid_t pid;
  std::uint16_t sink_port, source_port;
};

asio::awaitable<void> sink(asio::ip::tcp::socket s) {
  std::vector<std::uint8_t> buf(256 * 1024);
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), use_nothrow);
    if (ec) co_return;
  }
}

asio::awaitable<void> source(asio::ip::tcp::socket s, std::uint64_t bytes) {
  std::vector<std::uint8_t> buf(256 * 1024, 0x5a);
  while (bytes > 0) {
    const auto n = std::min<std::uint64_t>(bytes, buf.size());
    auto [ec, w] = co_await asio::async_write(s, asio::buffer(buf.data(), n), use_nothrow);
    if (ec) co_return;
    bytes -= n;
  }
}

asio::awaitable<void> serve(asio::ip::tcp::acceptor& a, bool is_sink, std::uint64_t bytes) {
  for (;;) {
    auto [ec, s] = co_await a.async_accept(use_nothrow);
    if (ec) co_return;
    auto done = [](std::exception_ptr) {};
    if (is_sink)
      asio::co_spawn(a.get_executor(), sink(std::move(s)), std::move(done));
    else
      asio::co_spawn(a.get_executor(), source(std::move(s), bytes), std::move(done));
  }
}

Target fork_target(std::uint64_t bytes) {
  asio::io_context io;
  asio::ip::tcp::acceptor a1(io, {LOOPBACK, 0}), a2(io, {LOOPBACK, 0});
  Target t{0, a1.local_endpoint().port(), a2.local_endpoint().port()};
  io.notify_fork(asio::execution_context::fork_prepare);
  t.pid = fork();
  if (t.pid == 0) {
    io.notify_fork(asio::execution_context::fork_child);
    asio::co_spawn(io, serve(a1, true, bytes), asio::detached);
    asio::co_spawn(io, serve(a2, false, bytes), asio::detached);
    io.run();
    _exit(0);
  }
  io.notify_fork(asio::execution_context::fork_parent);
  return t;
}

double cpu_seconds_self() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double cpu_seconds_of(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string content((std::istreambuf_iterator<char>(f)), {});
  // Fields after the command name (which may hold spaces): utime is field 14, stime 15.
  std::istringstream rest(content.substr(content.rfind(')') + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

asio::awaitable<void> upload(std::shared_ptr<TunnelSession> session, std::uint16_t port, std::size_t padding,
                             std::uint64_t bytes) {
  auto stream = co_await session->open_stream(TargetAddr(SocketAddr(LOOPBACK, port)));
  if (!stream) throw std::runtime_error(stream.error().display());
  auto [tx, rx] = (padding ? pad_stream(std::move(*stream), padding) : std::move(*stream)).split();
  const std::vector<std::uint8_t> chunk(CHUNK, 0xa5);
  for (std::uint64_t sent = 0; sent < bytes; sent += CHUNK) {
    auto r = co_await tx->send(Bytes::copy(chunk));
    if (!r) throw std::runtime_error(r.error().display());
  }
  co_await tx->finish();
  // The sink closes after reading everything: the end of the stream marks completion.
  for (;;) {
    auto r = co_await rx->recv();
    if (!r || !*r) break;
  }
}

asio::awaitable<void> download(std::shared_ptr<TunnelSession> session, std::uint16_t port, std::size_t padding,
                               std::uint64_t bytes) {
  auto stream = co_await session->open_stream(TargetAddr(SocketAddr(LOOPBACK, port)));
  if (!stream) throw std::runtime_error(stream.error().display());
  auto [tx, rx] = (padding ? pad_stream(std::move(*stream), padding) : std::move(*stream)).split();
  std::uint64_t got = 0;
  for (;;) {
    auto r = co_await rx->recv();
    if (!r) throw std::runtime_error(r.error().display());
    if (!*r) break;
    got += (*r)->size();
  }
  if (got != bytes) throw std::runtime_error("short download");
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 1024;
  const std::uint64_t bytes = mib << 20;
  const auto target = fork_target(bytes);
  test_pki();
  std::printf("%-10s %-8s %10s %16s %16s\n", "direction", "padding", "MB/s", "client CPU s/GiB", "node CPU s/GiB");
  for (std::size_t padding : {0u, 1300u}) {
    ChildProcess node(OLVEX_MASQUE_NODE, {"--h2-listen", "127.0.0.1:0", "--cert", test_pki().node_pem.string(), "--key",
                                          test_pki().node_key.string(), "--padding", std::to_string(padding)});
    const auto port = node.wait_listening("h2");
    if (!port) return 1;
    masque::testing::IoRuntime rt(2);
    auto tls = *tcp_client_tls(test_pki().ca_text(), false);
    auto client =
        make_h2_node_client(rt.executor(), SocketAddr(LOOPBACK, *port), "127.0.0.1", std::nullopt, tls, false);
    auto session = *rt.run(client->connect());
    for (bool up : {true, false}) {
      const double c0 = cpu_seconds_self(), n0 = cpu_seconds_of(node.pid());
      const auto t0 = std::chrono::steady_clock::now();
      if (up)
        rt.run(upload(session, target.sink_port, padding, bytes), std::chrono::minutes(10));
      else
        rt.run(download(session, target.source_port, padding, bytes), std::chrono::minutes(10));
      const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      const double gib = static_cast<double>(bytes) / (1u << 30);
      std::printf("%-10s %-8zu %10.1f %16.2f %16.2f\n", up ? "upload" : "download", padding,
                  static_cast<double>(bytes) / 1e6 / secs, (cpu_seconds_self() - c0) / gib,
                  (cpu_seconds_of(node.pid()) - n0) / gib);
      std::fflush(stdout);
    }
  }
  kill(target.pid, SIGTERM);
  waitpid(target.pid, nullptr, 0);
  return 0;
}
