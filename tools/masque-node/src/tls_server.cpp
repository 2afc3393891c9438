// TlsServer: the node's GnuTLS credentials and sessions for QUIC, and the ClientHello parser that
// names the client's suites, groups and versions for the record file.
#include "tls_server.hpp"

#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <atomic>

namespace masque::node {

namespace {

// Reads big-endian integers and length-prefixed blocks; every read is bounds-checked.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> d) : d_(d) {}
  bool ok() const { return ok_; }
  bool empty() const { return pos_ >= d_.size(); }
  // Failure is sticky: after one short read every later call returns 0 and pos_ stays put. The
  // subtraction cannot wrap, because pos_ never passes the end. Bytes 13 01 read with n = 2 give
  // 0x1301.
  std::uint64_t num(std::size_t n) {
    if (!ok_ || d_.size() - pos_ < n) return ok_ = false, 0;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | d_[pos_++];
    return v;
  }
  // The returned reader covers just the block and has its own ok flag, so an error inside it does
  // not fail the parent. When the length is too large the parent fails and the caller gets an
  // empty reader, on which loops end at once.
  Reader block(std::size_t len_bytes) {
    const auto len = static_cast<std::size_t>(num(len_bytes));
    if (!ok_ || d_.size() - pos_ < len) {
      ok_ = false;
      return Reader({});
    }
    Reader r(d_.subspan(pos_, len));
    pos_ += len;
    return r;
  }
  std::span<const std::uint8_t> rest() const { return d_.subspan(std::min(pos_, d_.size())); }

 private:
  std::span<const std::uint8_t> d_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

// The ok() test matters because a failed num() no longer advances, so empty() alone might never
// become true.
std::vector<std::uint16_t> u16_list(Reader r) {
  std::vector<std::uint16_t> out;
  while (r.ok() && !r.empty()) out.push_back(static_cast<std::uint16_t>(r.num(2)));
  return out;
}

// The record file of the process; GnuTLS hooks carry no user pointer of their own (the
// session pointer belongs to ngtcp2).
std::atomic<Recorder*> hello_recorder{nullptr};

std::vector<std::string> names(const std::vector<std::uint16_t>& codes, std::string (*name)(std::uint16_t)) {
  std::vector<std::string> out;
  for (auto c : codes) out.push_back(name(c));
  return out;
}

int client_hello_hook(gnutls_session_t, unsigned, unsigned, unsigned incoming, const gnutls_datum_t* msg) {
  Recorder* rec = hello_recorder.load();
  // Returning 0 lets the handshake continue; a message that is absent, outgoing or unparsable is
  // just not recorded.
  if (!incoming || !rec || !msg) return 0;
  auto info = parse_client_hello({msg->data, msg->size});
  if (!info) return 0;
  rec->client_hello(names(info->suites, suite_name), names(info->groups, group_name),
                    names(info->versions, version_name), info->alpn, info->sni);
  return 0;
}

}  // namespace

std::optional<ClientHelloInfo> parse_client_hello(std::span<const std::uint8_t> msg) {
  // A handshake header (type 1 and a 24-bit length) is skipped when present.
  if (msg.size() >= 4 && msg[0] == 0x01 &&
      ((std::size_t{msg[1]} << 16) | (std::size_t{msg[2]} << 8) | msg[3]) == msg.size() - 4) {
    // The length must match exactly: a 260-byte message starting 01 00 01 00 declares 256 bytes,
    // which is 260 - 4, so its header is dropped.
    msg = msg.subspan(4);
  }
  Reader r(msg);
  ClientHelloInfo info;
  r.num(2);  // legacy_version
  if (r.rest().size() < 32) return std::nullopt;
  for (int i = 0; i < 32; ++i) r.num(1);  // random
  r.block(1);                             // legacy_session_id
  info.suites = u16_list(r.block(2));
  r.block(1);  // legacy_compression_methods
  Reader exts = r.block(2);
  // One check covers all the reads above, since the flag is sticky. A hello that ends before its
  // extensions block is rejected here too.
  if (!r.ok()) return std::nullopt;
  while (exts.ok() && !exts.empty()) {
    const auto type = exts.num(2);
    // Taking the body as a block moves exts past it, whatever the switch does, so unknown
    // extensions need no code of their own.
    Reader body = exts.block(2);
    switch (type) {
      case 0x0000: {  // server_name
        Reader list = body.block(2);
        // Only the first entry is looked at, and only if its type is 0 (a host name).
        if (list.num(1) == 0) {
          Reader name = list.block(2);
          auto bytes = name.rest();
          info.sni.assign(bytes.begin(), bytes.end());
        }
        break;
      }
      case 0x000a:
        info.groups = u16_list(body.block(2));
        break;        // supported_groups
      case 0x0010: {  // application_layer_protocol_negotiation
        Reader list = body.block(2);
        while (list.ok() && !list.empty()) {
          auto p = list.block(1).rest();
          // Without this check a cut-off entry would be added as an empty protocol name. The span
          // p points into msg, so it stays valid after the temporary reader is gone.
          if (list.ok()) info.alpn.emplace_back(p.begin(), p.end());
        }
        break;
      }
      case 0x002b:
        // This list has a one-byte length, unlike the groups: 02 03 04 is one version, 0x0304.
        info.versions = u16_list(body.block(1));
        break;  // supported_versions
      default:
        break;
    }
  }
  if (!exts.ok()) return std::nullopt;
  return info;
}

std::string suite_name(std::uint16_t code) {
  switch (code) {
    case 0x1301:
      return "TLS_AES_128_GCM_SHA256";
    case 0x1302:
      return "TLS_AES_256_GCM_SHA384";
    case 0x1303:
      return "TLS_CHACHA20_POLY1305_SHA256";
    case 0x1304:
      return "TLS_AES_128_CCM_SHA256";
    case 0x1305:
      return "TLS_AES_128_CCM_8_SHA256";
    default:
      return fmt::format("0x{:04x}", code);
  }
}

std::string group_name(std::uint16_t code) {
  switch (code) {
    case 0x001d:
      return "x25519";
    case 0x001e:
      return "x448";
    case 0x0017:
      return "secp256r1";
    case 0x0018:
      return "secp384r1";
    case 0x0019:
      return "secp521r1";
    default:
      return fmt::format("0x{:04x}", code);
  }
}

std::string version_name(std::uint16_t code) {
  switch (code) {
    case 0x0304:
      return "TLS1.3";
    case 0x0303:
      return "TLS1.2";
    case 0x0302:
      return "TLS1.1";
    case 0x0301:
      return "TLS1.0";
    default:
      return fmt::format("0x{:04x}", code);
  }
}

std::expected<std::shared_ptr<TlsServer>, std::string> TlsServer::load(const std::string& cert, const std::string& key,
                                                                       Recorder* recorder) {
  std::shared_ptr<TlsServer> s(new TlsServer);
  s->recorder_ = recorder;
  // Only the raw pointer is kept, so the recorder must stay alive while handshakes can run.
  hello_recorder.store(recorder);
  int rv = gnutls_certificate_allocate_credentials(&s->creds_);
  if (rv == 0) rv = gnutls_certificate_set_x509_key_file(s->creds_, cert.c_str(), key.c_str(), GNUTLS_X509_FMT_PEM);
  // Leaving early is fine for cleanup: the destructor frees whichever of the two handles was set.
  if (rv < 0) return std::unexpected(fmt::format("loading {} / {}: {}", cert, key, gnutls_strerror(rv)));
  // The node takes any TLS 1.3 suite and group the client offers.
  rv = gnutls_priority_init(&s->priority_, "NORMAL:-VERS-ALL:+VERS-TLS1.3", nullptr);
  if (rv < 0) return std::unexpected(gnutls_strerror(rv));
  return s;
}

TlsServer::~TlsServer() {
  if (priority_) gnutls_priority_deinit(priority_);
  if (creds_) gnutls_certificate_free_credentials(creds_);
}

std::expected<gnutls_session_t, std::string> TlsServer::make_session() {
  gnutls_session_t s = nullptr;
  // QUIC does not use the TLS EndOfEarlyData message, hence the second flag.
  int rv = gnutls_init(&s, GNUTLS_SERVER | GNUTLS_NO_END_OF_EARLY_DATA);
  if (rv < 0) return std::unexpected(gnutls_strerror(rv));
  // Every failure after gnutls_init must go through here, or the session would leak. On success
  // the caller owns the session.
  auto failed = [&](int code) {
    gnutls_deinit(s);
    return std::unexpected(std::string(gnutls_strerror(code)));
  };
  if ((rv = gnutls_priority_set(s, priority_)) < 0) return failed(rv);
  if (ngtcp2_crypto_gnutls_configure_server_session(s) != 0) return failed(GNUTLS_E_INTERNAL_ERROR);
  if ((rv = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, creds_)) < 0) return failed(rv);
  gnutls_datum_t h3{reinterpret_cast<unsigned char*>(const_cast<char*>("h3")), 2};
  // With the mandatory flag the handshake fails if the client offers no matching protocol.
  if ((rv = gnutls_alpn_set_protocols(s, &h3, 1, GNUTLS_ALPN_MANDATORY)) < 0) return failed(rv);
  if (recorder_) {
    // The PRE hook runs before GnuTLS processes the message, so a hello is recorded even if the
    // handshake then fails.
    gnutls_handshake_set_hook_function(s, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_PRE, client_hello_hook);
  }
  return s;
}

}  // namespace masque::node
