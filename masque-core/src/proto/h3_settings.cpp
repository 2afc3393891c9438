// The SETTINGS reader: a control stream must open with a SETTINGS frame of at most 16 KiB; any
// other stream type is reported as such.
#include "masque/core/h3_settings.hpp"

#include "masque/core/varint.hpp"

namespace masque::core {

namespace {

constexpr std::uint64_t STREAM_TYPE_CONTROL = 0x00;
constexpr std::uint64_t FRAME_SETTINGS = 0x04;
// SETTINGS longer than this are taken as malformed: real peers send a few dozen bytes.
constexpr std::uint64_t MAX_SETTINGS_PAYLOAD = 16 * 1024;

}  // namespace

// An empty payload is valid and gives an empty list; a pair cut short fails the whole parse.
// Duplicate ids are kept in order.
std::optional<H3Settings> parse_h3_settings(std::span<const std::uint8_t> payload) {
  H3Settings out;
  std::size_t pos = 0;
  while (pos < payload.size()) {
    auto id = decode_varint(payload, pos);
    if (!id) return std::nullopt;
    auto value = decode_varint(payload, pos);
    if (!value) return std::nullopt;
    out.emplace_back(*id, *value);
  }
  return out;
}

// For a repeated id the first value is returned.
std::optional<std::uint64_t> h3_setting(const H3Settings& settings, std::uint64_t id) {
  for (const auto& [key, value] : settings)
    if (key == id) return value;
  return std::nullopt;
}

// Each call decodes from the start of buf_ again, so the input may be split at any byte, even
// inside a varint.
H3SettingsReader::Step H3SettingsReader::feed(std::span<const std::uint8_t> data) {
  buf_.insert(buf_.end(), data.begin(), data.end());
  std::size_t pos = 0;
  auto type = decode_varint(buf_, pos);
  if (!type) return Step::More;
  if (*type != STREAM_TYPE_CONTROL) return Step::NotControl;
  auto frame = decode_varint(buf_, pos);
  if (!frame) return Step::More;
  if (*frame != FRAME_SETTINGS) return Step::Malformed;
  auto length = decode_varint(buf_, pos);
  if (!length) return Step::More;
  if (*length > MAX_SETTINGS_PAYLOAD) return Step::Malformed;
  if (buf_.size() - pos < *length) return Step::More;
  auto settings = parse_h3_settings(std::span(buf_).subspan(pos, static_cast<std::size_t>(*length)));
  // Bytes behind the frame go too.
  buf_.clear();
  buf_.shrink_to_fit();
  if (!settings) return Step::Malformed;
  settings_ = std::move(*settings);
  return Step::Settings;
}

}  // namespace masque::core
