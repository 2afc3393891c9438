#pragma once
// The two client fingerprint profiles, held once as data. `alternate` selects the second
// profile in every place at once: TLS suites and groups, QUIC transport, HTTP/2 SETTINGS.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace masque::core {

// TLS 1.3 cipher suites by their IANA names, in order of preference.
std::span<const std::string_view> profile_cipher_suites(bool alternate);
// Key-exchange groups by their IANA names ("x25519", "secp256r1", "secp384r1"), in order.
std::span<const std::string_view> profile_kx_groups(bool alternate);

struct QuicTransportProfile {
  std::chrono::milliseconds max_idle_timeout;
  std::chrono::seconds keep_alive;
  std::uint64_t max_bidi_streams;  // the peer may open
  std::uint64_t max_uni_streams;   // the peer may open
  std::uint64_t stream_receive_window;
  std::uint64_t connection_receive_window;
  std::uint64_t datagram_receive_buffer;  // QUIC DATAGRAM frames enabled with this size
  // The same in both profiles.
  std::chrono::milliseconds initial_rtt;
  std::uint16_t pmtud_upper_bound;
};
const QuicTransportProfile& profile_quic_transport(bool alternate);

// HTTP/2 SETTINGS; std::nullopt means the setting is not sent at all.
struct H2SettingsProfile {
  std::optional<std::uint32_t> max_concurrent_streams;
  std::uint32_t initial_window_size;
  std::optional<std::uint32_t> max_frame_size;
  std::optional<std::uint32_t> max_header_list_size;
  // The connection-level receive window is raised from 65535 to this size.
  std::uint32_t connection_window;
};
const H2SettingsProfile& profile_h2_settings(bool alternate);

}  // namespace masque::core
