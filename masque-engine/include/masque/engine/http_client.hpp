#pragma once
// The control-plane HTTP/1.1 client, shared by the bootstrap fetch and the telemetry post.
// "https" runs over TLS 1.2-1.3 with SNI and host-name checks against a root store (by default
// the public web roots built into the program); "http" runs over plain TCP. One time limit
// covers resolving, connecting, the handshake, the request and the whole answer.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "masque/core/asio.hpp"
#include "masque/engine/error.hpp"

namespace masque::engine {

// Time limit of one control-plane exchange.
inline constexpr std::chrono::seconds HTTP_EXCHANGE_LIMIT{10};

// PEM text of the public web roots (Mozilla's list, embedded when the program is built).
std::string_view public_web_roots_pem();

struct HttpClientOptions {
  // Trusted roots for "https" as PEM text; null means the public web roots. Tests pass their
  // own CA here.
  std::shared_ptr<const std::string> roots_pem;
  std::chrono::steady_clock::duration limit = HTTP_EXCHANGE_LIMIT;
};

struct HttpRequest {
  std::string method;
  std::string url;
  // Sent in this order after the Host header.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// The largest response body read: a bootstrap document is a few KiB; a server sending more
// is answered with an error instead of filling memory until the time limit strikes.
inline constexpr std::size_t MAX_RESPONSE_BODY = 1024 * 1024;
// Characters of a body quoted in an error text (the log, the tray).
inline constexpr std::size_t BODY_TEXT_CHARS = 200;

struct HttpResponse {
  unsigned status = 0;
  std::string body;  // the raw bytes

  bool is_success() const { return status >= 200 && status <= 299; }
  // The number and the standard reason phrase: "403 Forbidden".
  std::string status_text() const;
  // The body as text for an error message: ill-formed UTF-8 replaced by U+FFFD, at most
  // BODY_TEXT_CHARS characters (the last one "…" when it was cut).
  std::string body_text() const;
};

struct HttpError {
  enum class Kind {
    Build,      // the request could not be built (URL, header value)
    Timeout,    // the time limit struck
    Transport,  // resolving, connecting, TLS, the exchange itself, or an unsupported scheme
  };
  Kind kind;
  Error error;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // One request on a connection of its own.
  asio::awaitable<std::expected<HttpResponse, HttpError>> send(HttpRequest request);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace masque::engine
