// NodeCommon: Basic authorization, the --map lookup, dialling targets, the relay with the node's
// side of the padding framing, the record file and the connection and stream counts.
#include "common.hpp"

#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "masque/core/digest.hpp"
#include "masque/peer/relay.hpp"

namespace masque::node {

namespace {

// The outcome of a connect that has finished, as the socket holds it.
core::SystemError connect_result(asio::ip::tcp::socket& socket) {
  // SO_ERROR yields the pending error and clears it, so the outcome can be asked for only once per
  // connect. If getsockopt itself fails, its errno stands in as the outcome.
  int err = 0;
  socklen_t len = sizeof(err);
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  return err == 0 ? core::SystemError{} : core::SystemError{err, asio::error::get_system_category()};
}

// Connects without the event loop when it can: a target on this host (or close by) has taken the
// connection by the time connect() returns, and asking again at once saves the loop's turn (and
// on the io_uring backend its trip through the ring) on every CONNECT. would_block: still under
// way, wait for the socket to become writable.
core::SystemError connect_now(asio::ip::tcp::socket& socket, const asio::ip::tcp::endpoint& to) {
  core::SystemError ec;
  socket.open(to.protocol(), ec);
  // Must come before the connect: on a blocking socket, connect() would hold up the event loop's
  // thread until the target answers.
  if (!ec) socket.non_blocking(true, ec);
  if (ec) return ec;
  const int fd = socket.native_handle();
  if (::connect(fd, to.data(), static_cast<socklen_t>(to.size())) == 0) return {};
  if (errno != EINPROGRESS) return {errno, asio::error::get_system_category()};
  pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
  // The zero timeout makes this a query, not a wait. Any result but 1 is reported as would_block,
  // and the caller then waits on the event loop.
  if (::poll(&p, 1, 0) != 1) return asio::error::would_block;
  // A socket also turns writable when its connect has failed, so readiness alone does not mean
  // success.
  return connect_result(socket);
}

}  // namespace

// Brackets are removed from the host: "[::1]:443" gives "::1" and 443. Without brackets the last
// colon splits, so "::1:443" gives the same result, which parse_udp_path relies on when it joins a
// bare IPv6 host and a port.
std::optional<core::HostPort> split_authority(std::string_view a) {
  std::string_view host;
  std::string_view port;
  if (a.starts_with('[')) {
    const auto close = a.find(']');
    // The length test comes first so that the character after the bracket exists when it is read;
    // "[::1]" alone is refused here.
    if (close == std::string_view::npos || close + 1 >= a.size() || a[close + 1] != ':') return std::nullopt;
    host = a.substr(1, close - 1);
    port = a.substr(close + 2);
  } else {
    const auto colon = a.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = a.substr(0, colon);
    port = a.substr(colon + 1);
  }
  unsigned value = 0;
  // Five digits at most keep the sum at or below 99999, so it cannot overflow before the range
  // test. Leading zeros count: "00443" passes as 443, "000443" does not.
  if (host.empty() || port.empty() || port.size() > 5) return std::nullopt;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    // For "443" the value goes 4, 44, 443.
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return std::nullopt;
  return core::HostPort{std::string(host), static_cast<std::uint16_t>(value)};
}

std::optional<core::HostPort> parse_udp_path(std::string_view path) {
  constexpr std::string_view prefix = "/masque/v1/";
  if (!path.starts_with(prefix) || !path.ends_with('/')) return std::nullopt;
  path.remove_prefix(prefix.size());
  path.remove_suffix(1);
  // For "/masque/v1/example.com/53/" the text is now "example.com/53"; the last slash separates
  // host and port, which are joined again as "example.com:53" for split_authority to check.
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto hp = split_authority(std::string(path.substr(0, slash)) + ":" + std::string(path.substr(slash + 1)));
  // Splitting at the last slash leaves extra path segments in the host: "a/b/53" would give host
  // "a/b", which is refused here.
  if (hp && hp->host.find('/') != std::string::npos) return std::nullopt;
  return hp;
}

// Append mode keeps the lines of earlier runs. Without a path, or when the file cannot be opened,
// file_ stays null and the recording methods do nothing.
Recorder::Recorder(const std::optional<std::string>& path) {
  if (path) file_ = std::fopen(path->c_str(), "a");
}

Recorder::~Recorder() {
  if (file_) std::fclose(file_);
}

void Recorder::write_line(const std::string& line) {
  if (!file_) return;
  // One lock covers the line, its newline and the flush, so that records from several threads
  // cannot mix within a line.
  std::lock_guard lk(mu_);
  std::fputs(line.c_str(), file_);
  std::fputc('\n', file_);
  std::fflush(file_);
}

void Recorder::client_hello(const std::vector<std::string>& suites, const std::vector<std::string>& groups,
                            const std::vector<std::string>& versions, const std::vector<std::string>& alpn,
                            const std::string& sni) {
  if (!file_) return;
  write_line(nlohmann::json{
      {"event", "client_hello"},
      {"suites", suites},
      {"groups", groups},
      {"versions", versions},
      {"alpn", alpn},
      {"sni",
       sni}}.dump());
}

void Recorder::connect(std::string_view transport, const HeaderList& headers,
                       const std::vector<std::string>& never_indexed) {
  if (!file_) return;
  // An array of name and value pairs, not an object, keeps the header order and repeated names.
  auto list = nlohmann::json::array();
  // The credential is written as its digest: tests compare it, nobody can read it back.
  for (const auto& [n, v] : headers) {
    // The name is compared exactly, so callers must pass it in lower case, as HTTP/2 and HTTP/3
    // carry it; any other spelling would put the credential itself into the file.
    list.push_back({n, n == "proxy-authorization" ? core::secret_digest(v) : v});
  }
  // Header values may hold bytes that are not UTF-8, on which dump() throws by default; the
  // replace handler writes a replacement character instead.
  write_line(nlohmann::json{
      {"event", "connect"}, {"transport", transport}, {"headers", list}, {"never_indexed", never_indexed}}
                 .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void Recorder::stream_end(std::string_view transport, std::string_view protocol, std::string_view target) {
  if (!file_) return;
  write_line(
      nlohmann::json{{"event", "end"}, {"transport", transport}, {"protocol", protocol}, {"target", target}}.dump(
          -1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void Recorder::settings(std::string_view transport, const core::H3Settings& settings) {
  if (!file_) return;
  auto list = nlohmann::json::array();
  for (const auto& [id, value] : settings) list.push_back({id, value});
  write_line(nlohmann::json{{"event", "settings"}, {"transport", transport}, {"settings", list}}.dump());
}

std::string Stats::summary() const {
  // The four counters are loaded one after another, so while the node is running the numbers need
  // not belong to the same moment.
  return fmt::format("connections {} (open {}), streams {} (open {})", connections_total.load(),
                     connections_open.load(), streams_total.load(), streams_open.load());
}

// The recorder reads the path from config_, not from the parameter, which has been moved from by
// then. This needs config_ to be declared before recorder_, since members are initialised in
// declaration order.
NodeCommon::NodeCommon(NodeConfig config) : config_(std::move(config)), recorder_(config_.record) {
  if (config_.user) {
    // The full header value is built once, so that each request needs only a comparison. A
    // password without a user has no effect.
    expected_auth_ = core::ProxyCredential{*config_.user, config_.password}.basic_header_value();
  }
}

// The whole value is compared, scheme word included. CRYPTO_memcmp takes the same time wherever
// the bytes differ, but it needs equal lengths, hence the size test before it.
bool NodeCommon::authorized(const std::optional<std::string>& proxy_authorization) const {
  if (!expected_auth_) return true;
  if (!proxy_authorization || proxy_authorization->size() != expected_auth_->size()) return false;
  return CRYPTO_memcmp(proxy_authorization->data(), expected_auth_->data(), expected_auth_->size()) == 0;
}

std::string NodeCommon::dial_target(const std::string& authority) const {
  // The authority must match the --map name character for character, and the result is not looked
  // up again, so entries do not chain.
  auto it = config_.map.find(authority);
  return it == config_.map.end() ? authority : it->second;
}

std::optional<std::string> NodeCommon::fault_for(const std::string& authority) const {
  auto it = config_.h3_fault.find(authority);
  if (it == config_.h3_fault.end()) return std::nullopt;
  return it->second;
}

// The target is taken by value because the coroutine still uses it after suspending. The split
// checks only the shape; the port stays text, for the address parser or the resolver to judge.
asio::awaitable<std::expected<asio::ip::tcp::socket, std::string>> NodeCommon::dial(std::string target) {
  std::string host, port;
  if (target.starts_with('[')) {
    const auto close = target.find(']');
    if (close == std::string::npos || close + 2 > target.size() || target[close + 1] != ':')
      co_return std::unexpected("bad target " + target);
    host = target.substr(1, close - 1);
    port = target.substr(close + 2);
  } else {
    const auto colon = target.rfind(':');
    if (colon == std::string::npos) co_return std::unexpected("bad target " + target);
    host = target.substr(0, colon);
    port = target.substr(colon + 1);
  }
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(ex);
  // An address and port written as numbers need no resolver: it runs on a thread of its own, and
  // the trip there and back would be paid by every CONNECT.
  if (const auto literal = core::parse_socket_addr(target)) {
    auto cec = connect_now(socket, *literal);
    // Still under way: the loop waits until the socket is writable, then the socket is asked how
    // the connect ended. An error of the wait itself takes precedence.
    if (cec == asio::error::would_block) {
      auto [wec] = co_await socket.async_wait(asio::ip::tcp::socket::wait_write, core::use_nothrow);
      cec = wec ? wec : connect_result(socket);
    }
    if (cec) co_return std::unexpected(cec.message());
  } else {
    asio::ip::tcp::resolver resolver(ex);
    auto [rec, results] = co_await resolver.async_resolve(host, port, core::use_nothrow);
    if (rec) co_return std::unexpected(rec.message());
    // Tries the resolved addresses in turn until one accepts, and fails only when none does.
    auto [cec, ep] = co_await asio::async_connect(socket, results, core::use_nothrow);
    if (cec) co_return std::unexpected(cec.message());
  }
  // Without this option small writes can be held back until earlier data is acknowledged. Failing
  // to set it is no reason to give up a working connection, so the error is dropped.
  SystemError ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  co_return std::move(socket);
}

// Connecting a UDP socket sends nothing; it fixes the peer, so that only datagrams from that
// address are received. Success therefore does not show that the target is reachable.
asio::awaitable<std::expected<asio::ip::udp::socket, std::string>> NodeCommon::dial_udp(std::string target) {
  auto hp = split_authority(target);
  if (!hp) co_return std::unexpected("bad target " + target);
  auto ex = co_await asio::this_coro::executor;
  asio::ip::udp::endpoint to;
  // As for TCP: no resolver for an address.
  if (const auto literal = core::parse_socket_addr(target)) {
    to = asio::ip::udp::endpoint(literal->address(), literal->port());
  } else {
    asio::ip::udp::resolver resolver(ex);
    auto [rec, results] = co_await resolver.async_resolve(hp->host, std::to_string(hp->port), core::use_nothrow);
    if (rec) co_return std::unexpected(rec.message());
    if (results.empty()) co_return std::unexpected("no address for " + target);
    // Only the first address is used: a UDP connect gives no answer from the target by which to
    // choose another.
    to = *results.begin();
  }
  asio::ip::udp::socket socket(ex);
  auto [cec] = co_await socket.async_connect(to, core::use_nothrow);
  if (cec) co_return std::unexpected(cec.message());
  co_return std::move(socket);
}

void NodeCommon::start_relay(const asio::any_io_executor& ex, asio::ip::tcp::socket target, core::TunnelStream stream,
                             std::shared_ptr<void> keep) {
  peer::start_relay_tcp_stream(ex, std::move(target), std::move(stream), config_.padding, std::move(keep));
}

}  // namespace masque::node
