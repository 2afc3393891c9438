// control-plane: a small HTTP/1.1 server that plays the control plane in tests.
//
//   GET  /api/bootstrap   answers with the --bootstrap file, read again for every request
//   POST /api/telemetry   appends the body as one JSON line to --telemetry-out
//
// Fault switches: --status-sequence (one forced status per request, then the normal answer),
// --delay-ms (wait before answering), --trickle-ms (send the body one byte at a time),
// --body-file (answer with these bytes instead). --headers-out records every request's headers
// as one JSON line.

#include <csignal>
#include <cstdio>
#include <deque>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "masque/core/asio.hpp"
#include "masque/core/digest.hpp"
#include "masque/core/io_backend.hpp"
#include "masque/core/tunnel.hpp"

namespace http = boost::beast::http;
using asio::ip::tcp;
using masque::core::use_nothrow;

namespace {

struct Options {
  // Port 0 lets the system choose a free port; main prints the one it got.
  masque::core::SocketAddr listen{asio::ip::make_address("127.0.0.1"), 0};
  std::optional<std::string> token;
  std::optional<std::string> bootstrap;
  std::optional<std::string> telemetry_out;
  std::optional<std::string> tls_cert, tls_key;
  std::deque<unsigned> status_sequence;
  unsigned delay_ms = 0;
  unsigned trickle_ms = 0;
  std::optional<std::string> body_file;
  std::optional<std::string> headers_out;
};

// Exits with status 2, while a failed setup in main returns 1. Being noreturn, it lets callers go
// on without a return of their own.
[[noreturn]] void usage(const std::string& why) {
  std::cerr << "control-plane: " << why << "\n"
            << "usage: control-plane [--listen ADDR:PORT] [--token T] [--bootstrap FILE]\n"
               "                     [--telemetry-out FILE] [--tls-cert FILE --tls-key FILE]\n"
               "                     [--status-sequence S1,S2,...] [--delay-ms N] [--trickle-ms N]\n"
               "                     [--body-file FILE] [--headers-out FILE]\n";
  std::exit(2);
}

unsigned parse_uint(const std::string& flag, const std::string& v) {
  try {
    std::size_t used = 0;
    const unsigned long n = std::stoul(v, &used);
    // The whole text must be used: "12x" stops after 2 of 3 characters and is refused. The throw
    // lands in the handler below, together with the ones std::stoul raises for empty or
    // non-numeric text.
    if (used != v.size() || n > 0xFFFFFFFFul) throw std::out_of_range(v);
    return static_cast<unsigned>(n);
  } catch (const std::exception&) {
    usage("bad number for " + flag + ": " + v);
  }
}

Options parse_args(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    // Moves i past the value, so the loop does not read it as a flag. Call it once per flag.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage("missing value for " + flag);
      return argv[++i];
    };
    if (flag == "--listen") {
      auto addr = masque::core::parse_socket_addr(value());
      if (!addr) usage("bad --listen address");
      o.listen = *addr;
    } else if (flag == "--token") {
      o.token = value();
    } else if (flag == "--bootstrap") {
      o.bootstrap = value();
    } else if (flag == "--telemetry-out") {
      o.telemetry_out = value();
    } else if (flag == "--tls-cert") {
      o.tls_cert = value();
    } else if (flag == "--tls-key") {
      o.tls_key = value();
    } else if (flag == "--status-sequence") {
      std::stringstream ss(value());
      std::string item;
      // An empty item between commas reaches parse_uint and is refused, but a trailing comma adds
      // no item.
      while (std::getline(ss, item, ',')) {
        const unsigned s = parse_uint(flag, item);
        // Beast's result() throws on a status above 999, so the range is checked here, before any
        // request arrives.
        if (s < 100 || s > 999) usage("bad status " + item);
        o.status_sequence.push_back(s);
      }
    } else if (flag == "--delay-ms") {
      o.delay_ms = parse_uint(flag, value());
    } else if (flag == "--trickle-ms") {
      o.trickle_ms = parse_uint(flag, value());
    } else if (flag == "--body-file") {
      o.body_file = value();
    } else if (flag == "--headers-out") {
      o.headers_out = value();
    } else {
      usage("unknown flag " + flag);
    }
  }
  if (o.tls_cert.has_value() != o.tls_key.has_value()) usage("--tls-cert and --tls-key go together");
  return o;
}

// Returns nullopt only when the file cannot be opened; an empty file gives an empty string.
std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Opens and closes the file for each line, so the line is out of the stream's buffer before the
// caller goes on to answer the request.
void append_line(const std::string& path, const std::string& line) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << line << '\n';
}

// The server runs on one thread, so the shared state needs no lock.
struct Server {
  // Not constant after start-up: answer() takes entries off opt.status_sequence, which all
  // connections share.
  Options opt;
  std::optional<asio::ssl::context> tls;
};

std::string lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values, hence the cast through unsigned char.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

void record_headers(const Server& srv, const http::request<http::string_body>& req) {
  if (!srv.opt.headers_out) return;
  auto headers = nlohmann::json::array();
  // Each header becomes a [name, value] pair in an array, so repeated headers and their order are
  // kept, which an object would lose.
  for (const auto& f : req) {
    // The bearer token is written as its digest: tests compare it, nobody can read it back.
    auto name = lower(f.name_string());
    auto value = name == "authorization" ? masque::core::secret_digest(f.value()) : std::string(f.value());
    headers.push_back({std::move(name), std::move(value)});
  }
  nlohmann::json line = {{"method", std::string(req.method_string())},
                         {"target", std::string(req.target())},
                         {"headers", std::move(headers)}};
  // Header bytes need not be valid UTF-8. With the default handler dump() would throw and end the
  // connection's coroutine without an answer; replace writes a substitute character instead.
  append_line(*srv.opt.headers_out, line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void record_telemetry(const Server& srv, const std::string& body) {
  if (!srv.opt.telemetry_out) return;
  // One line per report: compact JSON when the body is JSON, the bytes otherwise.
  auto doc = nlohmann::json::parse(body, nullptr, false);
  std::string line = doc.is_discarded() ? body : doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // Matters for bodies that are not JSON, since dump() already escapes line breaks inside strings.
  // The body "a\nb" becomes the single line "a b".
  for (auto& c : line)
    if (c == '\n' || c == '\r') c = ' ';
  append_line(*srv.opt.telemetry_out, line);
}

// Checks run in a fixed order: token, forced status, then route. A request refused with 401
// therefore does not use up an entry of the status sequence.
http::response<http::string_body> answer(Server& srv, const http::request<http::string_body>& req) {
  http::response<http::string_body> res;
  res.version(11);
  res.set(http::field::content_type, "application/json");
  const auto finish = [&](unsigned status, std::string body) {
    res.result(status);
    // The body file replaces the body of every answer, the error ones included, while the status
    // stays as chosen. It is read again each time, and an unreadable file gives an empty body.
    res.body() = srv.opt.body_file ? read_file(*srv.opt.body_file).value_or("") : std::move(body);
    res.keep_alive(req.keep_alive());
    // Sets Content-Length from the body, so it must come after the body is in place.
    res.prepare_payload();
    return res;
  };
  if (srv.opt.token) {
    // A missing header reads as an empty string and fails the comparison like a wrong token.
    const auto auth = req[http::field::authorization];
    if (auth != "Bearer " + *srv.opt.token) return finish(401, "missing or wrong bearer token");
  }
  if (!srv.opt.status_sequence.empty()) {
    const unsigned forced = srv.opt.status_sequence.front();
    srv.opt.status_sequence.pop_front();
    // A 200 uses up its entry but falls through to the normal answer. With 503,200,500 the first
    // request fails, the second is answered normally, the third fails and later ones are normal.
    if (forced != 200) return finish(forced, "forced status " + std::to_string(forced));
  }
  if (req.target() == "/api/bootstrap" && req.method() == http::verb::get) {
    if (!srv.opt.bootstrap) return finish(404, "no bootstrap document configured");
    auto doc = read_file(*srv.opt.bootstrap);
    if (!doc) return finish(500, "bootstrap document unreadable");
    return finish(200, std::move(*doc));
  }
  if (req.target() == "/api/telemetry" && req.method() == http::verb::post) {
    record_telemetry(srv, req.body());
    return finish(200, "{}");
  }
  return finish(404, "not found");
}

asio::awaitable<void> pause(unsigned ms) {
  if (ms == 0) co_return;
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await t.async_wait(use_nothrow);
}

// Returns false when a write fails, which ends the connection. res is borrowed, not copied, so the
// caller must keep it alive until this finishes.
template <class Stream>
asio::awaitable<bool> send_response(Server& srv, Stream& stream, http::response<http::string_body>& res) {
  co_await pause(srv.opt.delay_ms);
  if (srv.opt.trickle_ms == 0) {
    auto [ec, n] = co_await http::async_write(stream, res, use_nothrow);
    co_return !ec;
  }
  // The header goes out at once and only the body is slowed. Writing the raw body bytes is valid
  // because Content-Length, not chunked encoding, frames them. At 50 ms a 200-byte body takes
  // about 10 seconds.
  http::response_serializer<http::string_body> sr(res);
  auto [hec, hn] = co_await http::async_write_header(stream, sr, use_nothrow);
  if (hec) co_return false;
  const std::string& body = res.body();
  for (std::size_t i = 0; i < body.size(); ++i) {
    co_await pause(srv.opt.trickle_ms);
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(&body[i], 1), use_nothrow);
    if (ec) co_return false;
  }
  co_return true;
}

template <class Stream>
asio::awaitable<void> serve_requests(Server& srv, Stream& stream) {
  // Lives outside the loop because a read may also take in the start of the next request, which
  // the next round must find here.
  boost::beast::flat_buffer buffer;
  for (;;) {
    // A parser handles a single message, so each request gets a new one.
    http::request_parser<http::string_body> parser;
    // A body above 16 MiB makes the read fail, and the connection then closes without an answer.
    parser.body_limit(16 * 1024 * 1024);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_nothrow);
    if (ec) co_return;
    auto req = parser.release();
    // Recorded before answer() decides, so requests refused with 401 or given a forced status are
    // in the file too.
    record_headers(srv, req);
    auto res = answer(srv, req);
    if (!co_await send_response(srv, stream, res) || !res.keep_alive()) co_return;
  }
}

asio::awaitable<void> serve_connection(Server& srv, tcp::socket socket) {
  if (!srv.tls) {
    co_await serve_requests(srv, socket);
    boost::system::error_code ignored;
    // The client may already be gone, so an error here changes nothing.
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    co_return;
  }
  // The stream relies on the context in srv.tls, which must outlive the connection.
  asio::ssl::stream<tcp::socket> stream(std::move(socket), *srv.tls);
  auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, use_nothrow);
  if (ec) co_return;
  co_await serve_requests(srv, stream);
  co_await stream.async_shutdown(use_nothrow);
}

asio::awaitable<void> accept_loop(Server& srv, tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(use_nothrow);
    if (ec == asio::error::operation_aborted) co_return;
    // Any other accept error concerns one attempt, so the loop keeps serving.
    if (ec) continue;
    // Each connection runs in its own coroutine, so a delayed or trickled answer does not hold up
    // the others.
    asio::co_spawn(acceptor.get_executor(), serve_connection(srv, std::move(socket)), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Server srv{parse_args(argc, argv), std::nullopt};
  if (srv.opt.tls_cert) {
    srv.tls.emplace(asio::ssl::context::tls_server);
    boost::system::error_code ec;
    srv.tls->use_certificate_chain_file(*srv.opt.tls_cert, ec);
    // Runs only if the certificate loaded, so ec keeps the first failure for the message. The
    // socket steps below chain in the same way.
    if (!ec) srv.tls->use_private_key_file(*srv.opt.tls_key, asio::ssl::context::pem, ec);
    if (ec) {
      std::cerr << "control-plane: cannot load the TLS certificate: " << ec.message() << "\n";
      return 1;
    }
  }
  if (auto problem = masque::core::io_backend_problem()) {
    std::cerr << "control-plane: " << *problem << "\n";
    return 1;
  }
  // Declared after srv and so destroyed before it, together with coroutines still suspended that
  // refer to srv.
  asio::io_context io;
  tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  acceptor.open(srv.opt.listen.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(srv.opt.listen, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::cerr << "control-plane: cannot listen on " << masque::core::to_string(srv.opt.listen) << ": " << ec.message()
              << "\n";
    return 1;
  }
  // Printed once the socket is listening, with the real port instead of a requested 0. std::endl
  // flushes, so a parent process reading a pipe sees the line at once.
  std::cout << "listening " << (srv.tls ? "https " : "http ") << masque::core::to_string(acceptor.local_endpoint())
            << std::endl;

  asio::signal_set signals(io, SIGINT, SIGTERM);
  // stop() makes run() return without waiting for open connections, and the process then exits
  // with status 0.
  signals.async_wait([&](const boost::system::error_code&, int) { io.stop(); });
  asio::co_spawn(io, accept_loop(srv, acceptor), asio::detached);
  io.run();
  return 0;
}
