// The ClientHello server-name reader on built byte images: name forms, every truncation, and how
// much of a stream the peek reads before it decides.
#include "masque/engine/sni.hpp"

#include <gtest/gtest.h>

namespace masque::engine {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Big-endian, as TLS writes its lengths: 300 becomes 01 2C. Bits above the low 16 are dropped.
void put16(Bytes& b, std::size_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
void append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A server_name extension whose entries are (name type, name).
Bytes sni_ext(const std::vector<std::pair<std::uint8_t, Bytes>>& entries) {
  Bytes list;
  for (const auto& [type, name] : entries) {
    list.push_back(type);
    put16(list, name.size());
    append(list, name);
  }
  Bytes ext;
  put16(ext, 0);
  // The extension's length also counts the two bytes of the list length: for "a.b" the list is 1 +
  // 2 + 3 = 6 bytes and this field is 8.
  put16(ext, list.size() + 2);
  put16(ext, list.size());
  append(ext, list);
  return ext;
}
Bytes other_ext(std::uint16_t type, std::size_t len) {
  Bytes ext;
  put16(ext, type);
  put16(ext, len);
  ext.resize(ext.size() + len, 0xAB);
  return ext;
}

// A ClientHello body: version, random, session id, suites, compression, extensions.
Bytes hello_body(const Bytes& extensions, std::size_t session_id = 32) {
  Bytes b{3, 3};
  b.resize(b.size() + 32, 7);
  b.push_back(static_cast<std::uint8_t>(session_id));
  b.resize(b.size() + session_id, 9);
  put16(b, 4);
  append(b, {0x13, 0x01, 0x13, 0x02});
  append(b, {1, 0});
  put16(b, extensions.size());
  append(b, extensions);
  return b;
}

// The body inside one TLS record (handshake header included).
Bytes record(const Bytes& body) {
  Bytes r{22, 3, 1};
  put16(r, body.size() + 4);
  r.push_back(1);
  r.push_back(static_cast<std::uint8_t>(body.size() >> 16));
  put16(r, body.size() & 0xFFFF);
  append(r, body);
  return r;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) append(out, p);
  return out;
}

TEST(ParseClientHelloSni, Cases) {
  // Built with append: GCC 12 warns falsely on operator+ of long strings.
  std::string long_name(290, 'a');
  long_name.append("\xc3\xa9").append(8, 'b');  // 300 bytes, UTF-8
  std::string bad_name(300, 'a');
  // 0xFF never occurs in UTF-8. The name is long because a short one with non-ASCII bytes is
  // refused anyway, while 300 bytes of valid UTF-8 pass.
  bad_name.append("\xff");
  struct Case {
    const char* what;
    Bytes body;
    std::optional<std::string> name;
  };
  // An empty name and no name are different results. A list holding one empty name is 3 bytes and
  // yields none, but with a second entry behind it the empty first name is returned.
  const std::vector<Case> cases = {
      {"plain", hello_body(sni_ext({{0, text("web.example.org")}})), "web.example.org"},
      {"after other extensions", hello_body(concat({other_ext(10, 8), other_ext(43, 3), sni_ext({{0, text("a.b")}})})),
       "a.b"},
      {"no session id", hello_body(sni_ext({{0, text("x.test")}}), 0), "x.test"},
      {"no server_name", hello_body(concat({other_ext(10, 8), other_ext(43, 3)})), std::nullopt},
      {"first entry not host_name", hello_body(sni_ext({{1, text("x.test")}, {0, text("y.test")}})), std::nullopt},
      {"non-ASCII short name", hello_body(sni_ext({{0, text("caf\xc3\xa9.test")}})), std::nullopt},
      {"invalid UTF-8", hello_body(sni_ext({{0, text(bad_name)}})), std::nullopt},
      {"300-byte UTF-8 name", hello_body(sni_ext({{0, text(long_name)}})), long_name},
      {"empty name", hello_body(sni_ext({{0, {}}, {0, text("y")}})), ""},
      {"list too short for a name", hello_body(sni_ext({{0, {}}})), std::nullopt},
      {"extension longer than the rest", hello_body({0, 10, 0, 100, 1, 2, 3, 4, 5, 6, 7, 8}), std::nullopt},
      {"too short", Bytes(34, 0), std::nullopt},
      {"empty", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(parse_client_hello_sni(c.body), c.name);
  }
  // Cut anywhere, a body never yields a name nor reads past its end.
  const auto full = hello_body(concat({other_ext(10, 8), sni_ext({{0, text("cut.test")}})}));
  for (std::size_t n = 0; n < full.size(); ++n) EXPECT_EQ(parse_client_hello_sni({full.data(), n}), std::nullopt) << n;
  // A length field claiming more than the body holds.
  auto lying = full;
  // The low byte of the name list's length: counted from the end come 8 name bytes, 2 of name
  // length, 1 type byte and then this one. The list is 11 bytes long and now claims 255.
  lying[lying.size() - 12] = 0xFF;
  EXPECT_EQ(parse_client_hello_sni(lying), std::nullopt);
}

TEST(ExamineSniPrefix, ReadsUntilTheFirstRecordIsComplete) {
  const auto hello = record(hello_body(sni_ext({{0, text("peek.test")}})));
  for (std::size_t n = 0; n < hello.size(); ++n) {
    const auto state = examine_sni_prefix({hello.data(), n});
    EXPECT_FALSE(state.done) << n;  // every prefix asks for more
  }
  const auto whole = examine_sni_prefix(hello);
  EXPECT_TRUE(whole.done);
  EXPECT_EQ(whole.name, "peek.test");

  struct Case {
    const char* what;
    Bytes bytes;
    bool done;
  };
  const auto no_name = record(hello_body(other_ext(10, 8)));
  Bytes two_records = record(hello_body(sni_ext({{0, text("x.test")}})));
  // 50 covers the 4-byte handshake header and 46 bytes of the body, which end inside the session
  // id, before any extension. Reading then stops without a name.
  two_records[3] = 0;  // first record shorter than the ClientHello it starts
  two_records[4] = 50;
  // done means that no more bytes are wanted, with or without a name. For a record claiming 65535
  // bytes, 16005 bytes held ask for more and 16453 do not.
  const std::vector<Case> cases = {
      {"plain text", text("GET / HTTP/1.1\r\n"), true},
      {"one byte", {22}, false},
      {"foreign record type", {23, 3, 3, 0, 5, 1, 2, 3, 4, 5}, true},
      {"complete record without a name", no_name, true},
      {"ClientHello longer than its record", two_records, true},
      {"big record still incomplete", concat({{22, 3, 1, 0xFF, 0xFF}, Bytes(16000, 0)}), false},
      {"big record past the buffer limit", concat({{22, 3, 1, 0xFF, 0xFF}, Bytes(16448, 0)}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto state = examine_sni_prefix(c.bytes);
    EXPECT_EQ(state.done, c.done);
    EXPECT_EQ(state.name, std::nullopt);
  }
}

}  // namespace
}  // namespace masque::engine
