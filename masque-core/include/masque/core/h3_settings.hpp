#pragma once
// The SETTINGS of an HTTP/3 peer (RFC 9114, section 7.2.4), read from the first bytes of its
// control stream. Pure codec: no I/O.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace masque::core {

// Identifiers this system looks for.
inline constexpr std::uint64_t H3_SETTINGS_ENABLE_CONNECT_PROTOCOL = 0x08;  // RFC 9220
inline constexpr std::uint64_t H3_SETTINGS_H3_DATAGRAM = 0x33;              // RFC 9297

// Identifier and value of each setting, in order.
using H3Settings = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// A SETTINGS frame payload; std::nullopt when it ends inside a pair.
std::optional<H3Settings> parse_h3_settings(std::span<const std::uint8_t> payload);
// The value of `id`, if the settings carry it.
std::optional<std::uint64_t> h3_setting(const H3Settings& settings, std::uint64_t id);

// Reads a peer's unidirectional stream from its first byte until it is known: its stream type,
// and for the control stream the SETTINGS frame that opens it. Holds at most the SETTINGS frame.
class H3SettingsReader {
 public:
  enum class Step {
    More,        // the type or the SETTINGS are not complete yet
    Settings,    // the control stream's SETTINGS are complete: settings()
    NotControl,  // another stream type; nothing more to read here
    Malformed,   // the control stream opens with something else, or the frame is too long or cut
  };
  Step feed(std::span<const std::uint8_t> data);
  const H3Settings& settings() const { return settings_; }

 private:
  std::vector<std::uint8_t> buf_;
  H3Settings settings_;
};

}  // namespace masque::core
