// HttpClient: URL and headers checked before anything is sent, one connection per request on its
// own strand under a watchdog, TLS with SNI for host names only.
#include "masque/engine/http_client.hpp"

#include "masque/core/text.hpp"

#include <openssl/ssl.h>

#include <optional>

#include <boost/asio/ssl.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "masque/core/async.hpp"
#include "masque/engine/socks5.hpp"

namespace masque::engine {

namespace http = boost::beast::http;
using asio::ip::tcp;
using masque::core::use_nothrow;
using SystemError = boost::system::error_code;

namespace {

// The parts of an absolute "scheme://authority/path?query" URL that a request needs.
struct Url {
  std::string scheme;  // lower case
  std::string host;    // without IPv6 brackets
  bool host_is_ipv6 = false;
  std::string port;  // decimal text, never empty
  bool default_port = true;
  std::string target;  // path and query, at least "/"
};

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_unreserved(char c) { return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool is_sub_delim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }

// Path, query and fragment characters (RFC 3986 pchar plus "/" and "?"), percent escapes
// checked.
std::optional<std::string> check_path_chars(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // Both digits must lie inside the text: "%41" passes, while "%4" at the end is refused
      // without reading past it.
      if (i + 2 >= s.size() || !is_hex(s[i + 1]) || !is_hex(s[i + 2])) return "invalid percent escape in URL";
      i += 2;
      continue;
    }
    if (!(is_unreserved(c) || is_sub_delim(c) || c == ':' || c == '@' || c == '/' || c == '?'))
      return "invalid character in URL";
  }
  return std::nullopt;
}

std::expected<Url, std::string> parse_url(std::string_view text) {
  Url u;
  const auto colon = text.find("://");
  if (colon == std::string_view::npos || colon == 0) return std::unexpected("relative URL without a base");
  // The scheme must start with a letter; digits, "+", "-" and "." may follow. It is lowered here
  // so that later comparisons can be exact.
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = text[i];
    const bool ok = is_alpha(c) || (i > 0 && (is_digit(c) || c == '+' || c == '-' || c == '.'));
    if (!ok) return std::unexpected("invalid URL scheme");
    u.scheme.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  }
  std::string_view rest = text.substr(colon + 3);
  const auto auth_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, auth_end);
  std::string_view path = auth_end == std::string_view::npos ? std::string_view{} : rest.substr(auth_end);
  if (authority.find('@') != std::string_view::npos) return std::unexpected("user info in URL is not supported");

  std::string_view port;
  // Brackets are handled first, because the colons inside an IPv6 address would otherwise be taken
  // for the port separator.
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected("invalid IPv6 address in URL");
    u.host = std::string(authority.substr(1, close - 1));
    u.host_is_ipv6 = true;
    SystemError ec;
    // Only the error code matters; the call serves as a syntax check.
    const auto ip = asio::ip::make_address_v6(u.host, ec);
    if (ec) return std::unexpected("invalid IPv6 address in URL");
    (void)ip;
    const auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::unexpected("invalid URL authority");
      port = after.substr(1);
    }
  } else {
    // Splits at the last colon. In "a:b:80" the host becomes "a:b", which the character check
    // below refuses, so a bare IPv6 address cannot slip in.
    const auto pc = authority.rfind(':');
    u.host = std::string(authority.substr(0, pc));
    if (pc != std::string_view::npos) port = authority.substr(pc + 1);
    for (char c : u.host)
      if (!is_unreserved(c)) return std::unexpected("invalid character in URL host");
  }
  if (u.host.empty()) return std::unexpected("empty host");
  if (!port.empty()) {
    unsigned long value = 0;
    for (char c : port) {
      if (!is_digit(c)) return std::unexpected("invalid port number");
      value = value * 10 + static_cast<unsigned long>(c - '0');
      // Checked after each digit, so a very long number is refused before it can overflow.
      if (value > 65535) return std::unexpected("invalid port number");
    }
    // Rewritten from the number, so "0443" becomes "443" and still counts as the default for
    // https.
    u.port = std::to_string(value);
  }
  // Other schemes parse without a default port and are turned away in perform.
  const std::string_view default_port = u.scheme == "https" ? "443" : u.scheme == "http" ? "80" : "";
  if (u.port.empty()) u.port = std::string(default_port);
  u.default_port = u.port == default_port;

  if (auto why = check_path_chars(path)) return std::unexpected(*why);
  path = path.substr(0, path.find('#'));  // the fragment is never sent
  u.target = std::string(path);
  // A request target must start with a slash: "?a=1" becomes "/?a=1".
  if (u.target.empty() || u.target.front() == '?') u.target.insert(0, "/");
  return u;
}

bool is_token_char(char c) {
  return is_alpha(c) || is_digit(c) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Control characters other than tab are refused, so a line break in a value cannot start another
// header. Bytes from 0x80 upwards pass unchanged.
std::optional<std::string> check_header(std::string_view name, std::string_view value) {
  if (name.empty()) return "invalid HTTP header name";
  for (char c : name)
    if (!is_token_char(c)) return "invalid HTTP header name";
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7F) return "failed to parse header value";
  }
  return std::nullopt;
}

HttpError build_error(std::string text) { return HttpError{HttpError::Kind::Build, Error(std::move(text))}; }
HttpError transport_error(const SystemError& ec) { return HttpError{HttpError::Kind::Transport, Error::os(ec)}; }

// One request on its own connection. Every member is used on one strand.
struct Exchange {
  Exchange(const asio::any_io_executor& ex, Url url, http::request<http::string_body> req,
           std::shared_ptr<asio::ssl::context> tls)
      : resolver(ex), plain(ex), timer(ex), url(std::move(url)), request(std::move(req)), tls_ctx(std::move(tls)) {
    // The member is named through this because the parameter of the same name has already been
    // moved from.
    if (this->url.scheme == "https") secure.emplace(ex, *tls_ctx);
  }

  // Ends every pending operation.
  void close() {
    resolver.cancel();
    SystemError ignored;
    plain.close(ignored);
    if (secure) secure->next_layer().close(ignored);
  }
  // The TCP socket that carries this exchange, so connecting needs no separate code for TLS.
  tcp::socket& socket() { return secure ? secure->next_layer() : plain; }

  tcp::resolver resolver;
  tcp::socket plain;
  std::optional<asio::ssl::stream<tcp::socket>> secure;
  asio::steady_timer timer;
  Url url;
  http::request<http::string_body> request;
  // Shared with the client, so the exchange holds the context even if the client is destroyed
  // first.
  std::shared_ptr<asio::ssl::context> tls_ctx;
};

using Outcome = std::expected<HttpResponse, HttpError>;

template <class Stream>
asio::awaitable<Outcome> write_and_read(Stream& stream, http::request<http::string_body>& req) {
  auto [wec, written] = co_await http::async_write(stream, req, use_nothrow);
  (void)written;
  if (wec) co_return std::unexpected(transport_error(wec));
  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Must be set before reading starts. The read then stops with body_limit instead of collecting
  // an endless body in memory.
  parser.body_limit(MAX_RESPONSE_BODY);
  auto [rec, read] = co_await http::async_read(stream, buffer, parser, use_nothrow);
  if (rec == http::error::body_limit) {
    co_return std::unexpected(HttpError{HttpError::Kind::Transport,
                                        Error(fmt::format("response body over {} KiB", MAX_RESPONSE_BODY / 1024))});
  }
  (void)read;
  if (rec == asio::ssl::error::stream_truncated && !parser.is_done()) {
    // A server that ends a body-until-close answer without close_notify.
    SystemError eof_ec;
    // Accepts the end only if the message may end that way. A body shorter than its Content-Length
    // yields an error here, so a truncated answer is still reported.
    parser.put_eof(eof_ec);
    rec = eof_ec;
  }
  if (rec) co_return std::unexpected(transport_error(rec));
  auto msg = parser.release();
  co_return HttpResponse{msg.result_int(), std::move(msg.body())};
}

asio::awaitable<Outcome> perform(std::shared_ptr<Exchange> st) {
  if (st->url.scheme != "http" && st->url.scheme != "https") {
    co_return std::unexpected(
        HttpError{HttpError::Kind::Transport, Error(fmt::format("URL scheme is not supported: {}", st->url.scheme))});
  }
  auto [rec, endpoints] = co_await st->resolver.async_resolve(st->url.host, st->url.port, use_nothrow);
  if (rec) co_return std::unexpected(transport_error(rec));
  auto [cec, ep] = co_await asio::async_connect(st->socket(), endpoints, use_nothrow);
  (void)ep;
  if (cec) co_return std::unexpected(transport_error(cec));
  if (!st->secure) co_return co_await write_and_read(st->plain, st->request);

  auto& tls = *st->secure;
  SystemError ip_ec;
  // Used as a test: an error means that the host is a name and not an address.
  asio::ip::make_address(st->url.host, ip_ec);
  // Server names are host names only; an address is checked against the certificate's IP SAN.
  if (ip_ec && !SSL_set_tlsext_host_name(tls.native_handle(), st->url.host.c_str())) {
    co_return std::unexpected(HttpError{HttpError::Kind::Transport, Error("cannot set the TLS server name")});
  }
  // Both settings must precede the handshake. The peer's chain is checked against the loaded
  // roots, and the callback also demands that the certificate matches the host from the URL.
  tls.set_verify_mode(asio::ssl::verify_peer);
  tls.set_verify_callback(asio::ssl::host_name_verification(st->url.host));
  auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::client, use_nothrow);
  if (hec) co_return std::unexpected(transport_error(hec));
  co_return co_await write_and_read(tls, st->request);
}

// Closes the connection when the limit strikes; ends quietly when cancelled first.
asio::awaitable<void> watchdog(std::shared_ptr<Exchange> st) {
  auto [ec] = co_await st->timer.async_wait(use_nothrow);
  if (!ec) st->close();
}

asio::awaitable<Outcome> run_exchange(std::shared_ptr<Exchange> st, std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  // Set before the watchdog waits, since a timer with no expiry set would fire at once. The one
  // limit covers resolving, connecting, the handshake, writing and reading.
  st->timer.expires_after(limit);
  // The first to finish wins and the other is cancelled. perform returns failures as values, so a
  // refused connection also ends the race at once instead of waiting for the limit.
  auto r = co_await core::serialised(perform(st) || watchdog(st));
  st->close();
  // Index 1 means that the watchdog finished first, so the caller sees Timeout and not the error
  // caused by closing the socket.
  if (r.index() == 1) {
    co_return std::unexpected(HttpError{HttpError::Kind::Timeout, Error("operation timed out")});
  }
  co_return std::get<0>(std::move(r));
}

}  // namespace

struct HttpClient::Impl {
  std::shared_ptr<asio::ssl::context> tls;
  std::optional<Error> roots_error;  // the trusted roots did not load
  std::chrono::steady_clock::duration limit;
};

HttpClient::HttpClient(HttpClientOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->limit = options.limit;
  impl_->tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX* ctx = impl_->tls->native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  const std::string_view pem = options.roots_pem ? std::string_view(*options.roots_pem) : public_web_roots_pem();
  SystemError ec;
  impl_->tls->add_certificate_authority(asio::buffer(pem.data(), pem.size()), ec);
  if (ec) {
    // Built-in roots that fail to load are a bug in the program and end it. A caller's bad PEM is
    // kept instead and reported by send for https only, so plain http requests still work.
    if (!options.roots_pem) core::fatal_bug("built-in web roots load");
    impl_->roots_error = Error::os(ec).context("load trusted roots");
  }
}

HttpClient::~HttpClient() = default;

asio::awaitable<std::expected<HttpResponse, HttpError>> HttpClient::send(HttpRequest request) {
  auto url = parse_url(request.url);
  if (!url) co_return std::unexpected(build_error(url.error()));
  http::request<http::string_body> msg;
  msg.version(11);
  const auto verb = http::string_to_verb(request.method);
  // An unknown verb may be a valid extension method, so it is sent as written if it consists of
  // token characters. The loop accepts an empty string, hence the separate test after it.
  if (verb == http::verb::unknown) {
    for (char c : request.method)
      if (!is_token_char(c)) co_return std::unexpected(build_error("invalid HTTP method"));
    if (request.method.empty()) co_return std::unexpected(build_error("invalid HTTP method"));
    msg.method_string(request.method);
  } else {
    msg.method(verb);
  }
  msg.target(url->target);
  // The parser stripped the brackets for resolving; the Host header needs them back. The port is
  // added only when it differs from the scheme's default.
  std::string host = url->host_is_ipv6 ? "[" + url->host + "]" : url->host;
  if (!url->default_port) host += ":" + url->port;
  msg.set(http::field::host, host);
  for (const auto& [name, value] : request.headers) {
    if (auto why = check_header(name, value)) co_return std::unexpected(build_error(*why));
    // insert adds a field and does not replace one, so a name given twice is sent twice.
    msg.insert(name, value);
  }
  msg.body() = std::move(request.body);
  // Derives the length fields from the body, so it has to follow the assignment above.
  msg.prepare_payload();
  if (url->scheme == "https" && impl_->roots_error) {
    co_return std::unexpected(HttpError{HttpError::Kind::Transport, *impl_->roots_error});
  }

  // Both sides of the race touch the same sockets and timer; the strand keeps them from running at
  // once on a pool of threads.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto st = std::make_shared<Exchange>(strand, std::move(*url), std::move(msg), impl_->tls);
  co_return co_await asio::co_spawn(strand, run_exchange(st, impl_->limit), asio::use_awaitable);
}

// Gives "404 Not Found" for a known status and only the number, such as "299", for one without a
// phrase.
std::string HttpResponse::status_text() const {
  // Beast also names three private codes of one web server; they have no standard phrase.
  const bool private_code = status == 444 || status == 499 || status == 599;
  const auto reason = http::obsolete_reason(static_cast<http::status>(status));
  if (private_code || reason == "<unknown-status>") return std::to_string(status);
  return fmt::format("{} {}", status, std::string_view(reason.data(), reason.size()));
}

// Invalid UTF-8 is replaced before counting, so the loop can rely on well-formed characters.
std::string HttpResponse::body_text() const {
  auto text = core::utf8_lossy(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
  // Cut after BODY_TEXT_CHARS characters; a cut text ends in "…".
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // inside a character
    // The character that reaches the limit is kept only if nothing follows it; otherwise the
    // ellipsis takes its place and the total stays at the limit. With a limit of 4, "abcd" is
    // unchanged and "abcde" becomes "abc…".
    if (++chars == BODY_TEXT_CHARS) {
      std::size_t end = i + 1;
      while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
      if (end < text.size()) {
        text.resize(i);
        text += "…";
      }
      break;
    }
  }
  return text;
}

}  // namespace masque::engine
