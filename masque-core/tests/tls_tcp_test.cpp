// The OpenSSL client contexts as a node sees them: the ClientHello's suites, groups, versions,
// ALPN and server name, read off the wire by a plain TCP listener.
#include <gtest/gtest.h>

#include "masque/core/h2_client.hpp"
#include "masque/core/async.hpp"
#include "masque/core/fingerprint.hpp"
#include "masque/testing/io.hpp"
#include "masque/testing/process.hpp"

namespace masque::core {
namespace {

using masque::testing::IoRuntime;
using masque::testing::test_pki;

// Lists keep the order of the wire, and the test compares them in that order. sni stays empty when
// the extension is absent.
struct Hello {
  std::vector<std::uint16_t> suites;
  std::vector<std::uint16_t> groups;
  std::vector<std::uint16_t> versions;
  std::vector<std::string> alpn;
  std::optional<std::string> sni;
};

// Reads a big-endian 16-bit value; the caller must have two readable bytes at p.
std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

// Reads the fields of a ClientHello record (one record, as OpenSSL sends it).
std::optional<Hello> parse_hello(const std::vector<std::uint8_t>& rec) {
  // The sum is the record header (5), handshake header (4), legacy version (2), random (32) and
  // the session id's length byte. Type 22 is a handshake record and message type 1 a ClientHello.
  if (rec.size() < 5 + 4 + 2 + 32 + 1 || rec[0] != 22 || rec[5] != 1) return std::nullopt;
  std::size_t p = 5 + 4 + 2 + 32;
  // rec[p] is a length byte followed by that many bytes, so a 32-byte session id moves p by 33.
  p += 1 + rec[p];  // session id
  Hello h;
  const auto suites_len = be16(&rec[p]);
  for (std::size_t i = 0; i < suites_len; i += 2) h.suites.push_back(be16(&rec[p + 2 + i]));
  p += 2 + suites_len;
  p += 1 + rec[p];  // compression methods
  const std::size_t ext_end = p + 2 + be16(&rec[p]);
  p += 2;
  // Each extension is a two-byte type, a two-byte length and a body; p + 4 makes sure that a whole
  // header is left.
  while (p + 4 <= ext_end) {
    const auto type = be16(&rec[p]);
    const auto len = be16(&rec[p + 2]);
    const std::uint8_t* d = &rec[p + 4];
    // The group list starts with a two-byte length, whereas the version list further down has a
    // one-byte length.
    if (type == 10) {
      for (std::size_t i = 0; i < be16(d); i += 2) h.groups.push_back(be16(d + 2 + i));
    } else if (type == 43) {
      for (std::size_t i = 0; i < d[0]; i += 2) h.versions.push_back(be16(d + 1 + i));
    } else if (type == 16) {
      // Skips the two-byte list length, then steps over length-prefixed names. For 00 03 02 68 32,
      // i starts at 2, "h2" is read from 3, and i becomes 5, which equals len.
      for (std::size_t i = 2; i < len; i += 1 + d[i])
        h.alpn.emplace_back(reinterpret_cast<const char*>(d + i + 1), d[i]);
    } else if (type == 0) {
      // Ahead of the name stand the list length (2), the name type (1) and the name length (2),
      // hence offsets 3 and 5.
      h.sni = std::string(reinterpret_cast<const char*>(d + 5), be16(d + 3));
    }
    p += 4 + len;
  }
  return h;
}

// Connects a node client to a listener that records the first TLS record and hangs up.
std::optional<Hello> capture(bool alternate, bool skip_verify, const std::string& server_name) {
  IoRuntime rt;
  asio::ip::tcp::acceptor acceptor(rt.executor(), {asio::ip::make_address("127.0.0.1"), 0});
  auto tls = skip_verify ? tcp_client_tls_insecure(alternate) : *tcp_client_tls(test_pki().ca_text(), alternate);
  auto client =
      make_h2_node_client(rt.executor(), acceptor.local_endpoint(), server_name, std::nullopt, tls, alternate);
  auto body = [&]() -> asio::awaitable<std::vector<std::uint8_t>> {
    auto ex = co_await asio::this_coro::executor;
    auto connect = [client]() -> asio::awaitable<void> { (void)co_await client->connect(); };
    auto connecting = Task::spawn(ex, connect);
    auto sock = co_await acceptor.async_accept(asio::use_awaitable);
    std::vector<std::uint8_t> rec(5);
    co_await asio::async_read(sock, asio::buffer(rec), asio::use_awaitable);
    rec.resize(5 + be16(&rec[3]));
    co_await asio::async_read(sock, asio::buffer(rec.data() + 5, rec.size() - 5), asio::use_awaitable);
    sock.close();
    co_await connecting.join();
    co_return rec;
  };
  return parse_hello(rt.run(body()));
}

TEST(TcpClientTls, ClientHelloCarriesTheProfile) {
  // IANA code points of the names the profiles use.
  const std::map<std::string_view, std::uint16_t> code{{"TLS_AES_128_GCM_SHA256", 0x1301},
                                                       {"TLS_AES_256_GCM_SHA384", 0x1302},
                                                       {"TLS_CHACHA20_POLY1305_SHA256", 0x1303},
                                                       {"x25519", 29},
                                                       {"secp256r1", 23},
                                                       {"secp384r1", 24}};
  struct Case {
    bool alternate;
    bool skip_verify;
    std::string name;
    // IP literals send no server name, since SNI carries DNS names only.
    std::optional<std::string> sni;
  } cases[] = {
      {false, false, "node.test", "node.test"},
      {true, false, "127.0.0.1", std::nullopt},
      {true, true, "node.test", "node.test"},
      {false, true, "::1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto hello = capture(c.alternate, c.skip_verify, c.name);
    ASSERT_TRUE(hello);
    std::vector<std::uint16_t> suites, groups;
    // at() throws for a name missing from the table, so a profile that gains a suite also needs
    // its code point here.
    for (auto s : profile_cipher_suites(c.alternate)) suites.push_back(code.at(s));
    for (auto g : profile_kx_groups(c.alternate)) groups.push_back(code.at(g));
    // The renegotiation signalling value is not a cipher suite; nothing else may follow.
    std::erase(hello->suites, std::uint16_t{0x00ff});
    EXPECT_EQ(hello->suites, suites);
    EXPECT_EQ(hello->groups, groups);
    // 0x0304 is TLS 1.3, and it must be the only version offered.
    EXPECT_EQ(hello->versions, std::vector<std::uint16_t>{0x0304});
    EXPECT_EQ(hello->alpn, std::vector<std::string>{"h2"});
    EXPECT_EQ(hello->sni, c.sni);
  }
}

}  // namespace
}  // namespace masque::core
