// The ClientHello reader: every length checked against what is there, the first server_name entry
// decides, and a name of up to 253 bytes must be ASCII.
#include "masque/engine/sni.hpp"

#include <string_view>

#include "masque/core/text.hpp"

namespace masque::engine {

namespace {

constexpr std::uint8_t TLS_HANDSHAKE = 22;
constexpr std::uint8_t TLS_MAJOR_VERSION = 3;
constexpr std::uint8_t CLIENT_HELLO = 1;
constexpr std::uint16_t EXT_SERVER_NAME = 0;
constexpr std::uint8_t NAME_TYPE_HOST = 0;
// Longest DNS name; only names up to this length are held to ASCII.
constexpr std::size_t DNS_NAME_MAX = 253;

// The caller must have checked that at + 1 is inside b.
std::size_t be16(std::span<const std::uint8_t> b, std::size_t at) { return (std::size_t{b[at]} << 8) | b[at + 1]; }

std::optional<std::string> host_name(std::span<const std::uint8_t> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!core::is_utf8(text)) return std::nullopt;
  if (text.size() <= DNS_NAME_MAX) {
    for (unsigned char c : text)
      if (c >= 0x80) return std::nullopt;
  }
  return std::string(text);
}

// The server_name extension's data: the first entry decides.
std::optional<std::string> server_name_extension(std::span<const std::uint8_t> data) {
  if (data.size() < 2) return std::nullopt;
  const std::size_t list = be16(data, 0);
  if (list + 2 > data.size() || list < 4) return std::nullopt;
  if (data[2] != NAME_TYPE_HOST) return std::nullopt;
  const std::size_t len = be16(data, 3);
  // For a 4-byte name, len is 4, list is 7 and data is at least 9 bytes.
  if (len + 3 > list) return std::nullopt;
  return host_name(data.subspan(5, len));
}

}  // namespace

std::optional<std::string> parse_client_hello_sni(std::span<const std::uint8_t> body) {
  const std::size_t h = body.size();
  if (h < 35) return std::nullopt;
  // Two version bytes and 32 random bytes come first. With s = 32, c = 4 and m = 1, the lengths
  // below are read at 67, 73 and 75, and the extensions start at 77.
  const std::size_t s = body[34];  // session id length
  // Subtracting only what an earlier test has shown to fit keeps the unsigned values from
  // wrapping.
  if (h - 35 < s || h - 35 - s < 2) return std::nullopt;
  const std::size_t r = h - 37 - s;
  const std::size_t c = be16(body, 35 + s);  // cipher suites length
  if (r <= c) return std::nullopt;
  const std::size_t m = body[37 + s + c];  // compression methods length
  if (r - c - 1 < m || r - c - 1 - m < 2) return std::nullopt;
  const std::size_t e = be16(body, 38 + s + c + m);  // extensions length
  if (r - c - 3 - m < e || e < 4) return std::nullopt;

  auto ext = body.subspan(40 + s + c + m, e);
  while (ext.size() > 3) {
    const std::size_t type = be16(ext, 0);
    const std::size_t len = be16(ext, 2);
    if (ext.size() < len + 4) return std::nullopt;
    if (type == EXT_SERVER_NAME) return server_name_extension(ext.subspan(4, len));
    ext = ext.subspan(4 + len);
  }
  return std::nullopt;
}

SniPeekState examine_sni_prefix(std::span<const std::uint8_t> b) {
  const std::size_t n = b.size();
  if (n >= 2 && b[0] != TLS_HANDSHAKE) return {true, std::nullopt};
  if (n >= 5 && b[1] == TLS_MAJOR_VERSION) {
    const std::size_t record = be16(b, 3);
    if (n >= record + 5 && record >= 4 && b[5] == CLIENT_HELLO) {
      const std::size_t hello = (std::size_t{b[6]} << 16) | (std::size_t{b[7]} << 8) | b[8];
      // Holds only when the hello fits in this record; one split over several records ends without
      // a name.
      if (record >= hello + 4) {
        if (auto name = parse_client_hello_sni(b.subspan(9, hello))) return {true, std::move(name)};
      }
    }
  }
  // No answer yet: read on while the first record is incomplete and the buffer is small.
  if (n <= 4) return {};
  if (n < be16(b, 3) + 5 && n <= SNI_PEEK_BUFFER_LIMIT) return {};
  return {true, std::nullopt};
}

}  // namespace masque::engine
