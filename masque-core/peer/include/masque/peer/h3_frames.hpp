#pragma once
// HTTP/3 framing as the node speaks it (RFC 9114): frame headers, the request-stream and
// control-stream readers. Pure codecs: bytes in, events and error codes out, no I/O.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "masque/core/h3_settings.hpp"

namespace masque::peer::h3 {

// Frame types.
inline constexpr std::uint64_t FRAME_DATA = 0x00;
inline constexpr std::uint64_t FRAME_HEADERS = 0x01;
inline constexpr std::uint64_t FRAME_SETTINGS = 0x04;
// Unidirectional stream types.
inline constexpr std::uint64_t STREAM_CONTROL = 0x00;
inline constexpr std::uint64_t STREAM_PUSH = 0x01;
inline constexpr std::uint64_t STREAM_QPACK_ENCODER = 0x02;
inline constexpr std::uint64_t STREAM_QPACK_DECODER = 0x03;
// Settings.
inline constexpr std::uint64_t SETTINGS_MAX_FIELD_SECTION_SIZE = 0x06;
// Error codes.
inline constexpr std::uint64_t H3_NO_ERROR = 0x100;
inline constexpr std::uint64_t H3_GENERAL_PROTOCOL_ERROR = 0x101;
inline constexpr std::uint64_t H3_INTERNAL_ERROR = 0x102;
inline constexpr std::uint64_t H3_STREAM_CREATION_ERROR = 0x103;
inline constexpr std::uint64_t H3_CLOSED_CRITICAL_STREAM = 0x104;
inline constexpr std::uint64_t H3_FRAME_UNEXPECTED = 0x105;
inline constexpr std::uint64_t H3_FRAME_ERROR = 0x106;
inline constexpr std::uint64_t H3_EXCESSIVE_LOAD = 0x107;
inline constexpr std::uint64_t H3_SETTINGS_ERROR = 0x109;
inline constexpr std::uint64_t H3_MISSING_SETTINGS = 0x10a;
inline constexpr std::uint64_t H3_REQUEST_CANCELLED = 0x10c;
inline constexpr std::uint64_t H3_REQUEST_INCOMPLETE = 0x10d;
inline constexpr std::uint64_t H3_MESSAGE_ERROR = 0x10e;
inline constexpr std::uint64_t QPACK_DECOMPRESSION_FAILED = 0x200;
inline constexpr std::uint64_t QPACK_ENCODER_STREAM_ERROR = 0x201;
inline constexpr std::uint64_t QPACK_DECODER_STREAM_ERROR = 0x202;

// Largest HEADERS frame the node accepts (also announced as SETTINGS_MAX_FIELD_SECTION_SIZE).
inline constexpr std::uint64_t MAX_HEADERS_FRAME = 16 * 1024;

struct FrameHeader {
  std::uint64_t type;
  std::uint64_t length;
  std::size_t size;  // bytes of the type and length fields
};

// A varint at the front of `in` with its size; std::nullopt while incomplete.
std::optional<std::pair<std::uint64_t, std::size_t>> read_varint(std::span<const std::uint8_t> in);
// The frame header at the front of `in`; std::nullopt while incomplete.
std::optional<FrameHeader> read_frame_header(std::span<const std::uint8_t> in);
void append_frame_header(std::vector<std::uint8_t>& out, std::uint64_t type, std::uint64_t length);
// Frame types that only control streams carry, and the reserved HTTP/2 types.
bool control_only_frame(std::uint64_t type);

// Reads a request stream: one HEADERS frame, then DATA frames; unknown frame types are skipped,
// trailers are ignored.
class RequestReader {
 public:
  class Sink {
   public:
    virtual ~Sink() = default;
    virtual void on_headers(std::span<const std::uint8_t> field_section) = 0;
    virtual void on_data(std::span<const std::uint8_t> payload) = 0;
  };
  // Consumes all of `in`: the number of bytes that were not DATA payload, or an H3 error code
  // for the stream.
  std::expected<std::size_t, std::uint64_t> feed(std::span<const std::uint8_t> in, Sink& sink);
  // At the end of the stream: an error code when it ended inside a frame or before HEADERS.
  std::optional<std::uint64_t> end() const;

 private:
  enum class State { FrameHeader, Headers, Data, Skip };
  State state_ = State::FrameHeader;
  std::vector<std::uint8_t> partial_;  // an incomplete frame header
  std::vector<std::uint8_t> block_;    // the HEADERS payload being gathered
  std::uint64_t remaining_ = 0;
  bool seen_headers_ = false;
};

// Reads the peer's control stream (after its type byte): SETTINGS first, then any frames
// except DATA, HEADERS and PUSH_PROMISE. The SETTINGS are kept; other payloads are skipped.
class ControlReader {
 public:
  // An H3 connection error code, or nothing.
  std::optional<std::uint64_t> feed(std::span<const std::uint8_t> in);
  // The peer's SETTINGS (identifier, value), once complete.
  const std::optional<core::H3Settings>& settings() const { return settings_; }

 private:
  // The SETTINGS payload is complete: parses it.
  std::optional<std::uint64_t> end_settings();

  std::vector<std::uint8_t> partial_;
  std::uint64_t remaining_ = 0;
  bool in_payload_ = false;
  bool seen_settings_ = false;
  // The SETTINGS payload while it arrives, and the settings it held.
  std::vector<std::uint8_t> settings_payload_;
  std::optional<core::H3Settings> settings_;
};

}  // namespace masque::peer::h3
