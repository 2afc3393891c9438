// The values of both profiles: TLS suites and groups, QUIC transport parameters and HTTP/2
// SETTINGS, the default one first.
#include "masque/core/fingerprint.hpp"

#include <array>

namespace masque::core {

namespace {

using namespace std::chrono_literals;
using std::string_view_literals::operator""sv;

constexpr std::array DEFAULT_SUITES = {"TLS_AES_128_GCM_SHA256"sv, "TLS_AES_256_GCM_SHA384"sv,
                                       "TLS_CHACHA20_POLY1305_SHA256"sv};
// The same three suites as the default list with the last two swapped, so the order is part of the
// profile.
constexpr std::array ALTERNATE_SUITES = {"TLS_AES_128_GCM_SHA256"sv, "TLS_CHACHA20_POLY1305_SHA256"sv,
                                         "TLS_AES_256_GCM_SHA384"sv};
constexpr std::array DEFAULT_GROUPS = {"x25519"sv};
constexpr std::array ALTERNATE_GROUPS = {"x25519"sv, "secp256r1"sv, "secp384r1"sv};

// Index 0 is the default profile and 1 the alternate, as the accessors below expect.
constexpr QuicTransportProfile QUIC[2] = {
    {
        .max_idle_timeout = 30000ms,
        .keep_alive = 15s,
        .max_bidi_streams = 100,
        .max_uni_streams = 103,
        .stream_receive_window = 6291456,
        .connection_receive_window = 15728640,
        .datagram_receive_buffer = 65536,
        .initial_rtt = 333ms,
        .pmtud_upper_bound = 1452,
    },
    {
        .max_idle_timeout = 30000ms,
        .keep_alive = 15s,
        .max_bidi_streams = 16,
        .max_uni_streams = 16,
        .stream_receive_window = 1048576,
        .connection_receive_window = 25165824,
        .datagram_receive_buffer = 1200,
        .initial_rtt = 333ms,
        .pmtud_upper_bound = 1452,
    },
};

// Indexed like QUIC. An empty optional means the profile gives no value for that setting.
constexpr H2SettingsProfile H2[2] = {
    {
        .max_concurrent_streams = 1000,
        .initial_window_size = 6291456,
        .max_frame_size = std::nullopt,
        .max_header_list_size = 262144,
        .connection_window = 15663105,
    },
    {
        .max_concurrent_streams = std::nullopt,
        .initial_window_size = 131072,
        .max_frame_size = 16384,
        .max_header_list_size = std::nullopt,
        .connection_window = 12517377,
    },
};

}  // namespace

std::span<const std::string_view> profile_cipher_suites(bool alternate) {
  if (alternate) return ALTERNATE_SUITES;
  return DEFAULT_SUITES;
}

std::span<const std::string_view> profile_kx_groups(bool alternate) {
  if (alternate) return ALTERNATE_GROUPS;
  return DEFAULT_GROUPS;
}

const QuicTransportProfile& profile_quic_transport(bool alternate) { return QUIC[alternate ? 1 : 0]; }

const H2SettingsProfile& profile_h2_settings(bool alternate) { return H2[alternate ? 1 : 0]; }

}  // namespace masque::core
