// The HTTP/3 frame codec of the test node: frame headers and the stream readers.
#include "masque/peer/h3_frames.hpp"

#include <algorithm>
#include <utility>

#include "masque/core/varint.hpp"

namespace masque::peer::h3 {

std::optional<std::pair<std::uint64_t, std::size_t>> read_varint(std::span<const std::uint8_t> in) {
  std::size_t cursor = 0;
  auto v = core::decode_varint(in, cursor);
  if (!v) return std::nullopt;
  return std::pair{*v, cursor};
}

std::optional<FrameHeader> read_frame_header(std::span<const std::uint8_t> in) {
  auto type = read_varint(in);
  if (!type) return std::nullopt;
  auto len = read_varint(in.subspan(type->second));
  if (!len) return std::nullopt;
  return FrameHeader{type->first, len->first, type->second + len->second};
}

void append_frame_header(std::vector<std::uint8_t>& out, std::uint64_t type, std::uint64_t length) {
  core::encode_varint(type, out);
  core::encode_varint(length, out);
}

bool control_only_frame(std::uint64_t type) {
  switch (type) {
    case 0x02:
    case 0x06:
    case 0x08:
    case 0x09:  // HTTP/2 types, reserved
    case 0x03:
    case 0x04:
    case 0x05:
    case 0x07:
    case 0x0d:  // CANCEL_PUSH ... MAX_PUSH_ID
      return true;
    default:
      return false;
  }
}

namespace {

// Completes a frame header from `partial` plus the front of `in`. Returns the header and how
// many bytes of `in` it used, or std::nullopt after storing what there was.
std::optional<std::pair<FrameHeader, std::size_t>> take_header(std::vector<std::uint8_t>& partial,
                                                               std::span<const std::uint8_t>& in) {
  // A frame header is at most 16 bytes.
  const std::size_t old = partial.size();
  const std::size_t take = std::min<std::size_t>(16 - old, in.size());
  partial.insert(partial.end(), in.begin(), in.begin() + static_cast<long>(take));
  auto hdr = read_frame_header(partial);
  if (!hdr) {
    in = in.subspan(take);
    return std::nullopt;
  }
  const std::size_t used = hdr->size - old;
  in = in.subspan(used);
  partial.clear();
  return std::pair{*hdr, used};
}

}  // namespace

std::expected<std::size_t, std::uint64_t> RequestReader::feed(std::span<const std::uint8_t> in, Sink& sink) {
  std::size_t framing = 0;
  while (!in.empty()) {
    switch (state_) {
      case State::FrameHeader: {
        const std::size_t before = in.size();
        auto hdr = take_header(partial_, in);
        framing += before - in.size();
        if (!hdr) break;
        const auto [type, length, size] = hdr->first;
        remaining_ = length;
        if (type == FRAME_DATA) {
          if (!seen_headers_) return std::unexpected(H3_FRAME_UNEXPECTED);
          state_ = State::Data;
        } else if (type == FRAME_HEADERS && !seen_headers_) {
          if (length > MAX_HEADERS_FRAME) return std::unexpected(H3_EXCESSIVE_LOAD);
          block_.clear();
          state_ = State::Headers;
        } else if (control_only_frame(type)) {
          return std::unexpected(H3_FRAME_UNEXPECTED);
        } else {
          state_ = State::Skip;  // unknown types and trailers
        }
        break;
      }
      case State::Headers: {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, in.size()));
        block_.insert(block_.end(), in.begin(), in.begin() + static_cast<long>(n));
        in = in.subspan(n);
        framing += n;
        remaining_ -= n;
        break;
      }
      case State::Data: {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, in.size()));
        sink.on_data(in.first(n));
        in = in.subspan(n);
        remaining_ -= n;
        break;
      }
      case State::Skip: {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, in.size()));
        in = in.subspan(n);
        framing += n;
        remaining_ -= n;
        break;
      }
    }
    if (state_ != State::FrameHeader && remaining_ == 0) {
      if (state_ == State::Headers) {
        seen_headers_ = true;
        sink.on_headers(block_);
        block_.clear();
        block_.shrink_to_fit();
      }
      state_ = State::FrameHeader;
    }
  }
  // A zero-length frame completes with its header.
  if (state_ != State::FrameHeader && remaining_ == 0) {
    if (state_ == State::Headers) {
      seen_headers_ = true;
      sink.on_headers(block_);
    }
    state_ = State::FrameHeader;
  }
  return framing;
}

std::optional<std::uint64_t> RequestReader::end() const {
  if (state_ != State::FrameHeader || !partial_.empty()) return H3_FRAME_ERROR;
  if (!seen_headers_) return H3_REQUEST_INCOMPLETE;
  return std::nullopt;
}

std::optional<std::uint64_t> ControlReader::feed(std::span<const std::uint8_t> in) {
  while (!in.empty()) {
    if (in_payload_) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, in.size()));
      if (!settings_) settings_payload_.insert(settings_payload_.end(), in.begin(), in.begin() + static_cast<long>(n));
      in = in.subspan(n);
      remaining_ -= n;
      if (remaining_ > 0) continue;
      in_payload_ = false;
      if (!settings_) {
        if (auto err = end_settings()) return err;
      }
      continue;
    }
    auto hdr = take_header(partial_, in);
    if (!hdr) break;
    const auto type = hdr->first.type;
    if (!seen_settings_ && type != FRAME_SETTINGS) return H3_MISSING_SETTINGS;
    if (seen_settings_ && type == FRAME_SETTINGS) return H3_FRAME_UNEXPECTED;
    if (type == FRAME_DATA || type == FRAME_HEADERS || type == 0x05) return H3_FRAME_UNEXPECTED;
    remaining_ = hdr->first.length;
    if (type == FRAME_SETTINGS && remaining_ > MAX_HEADERS_FRAME) return H3_EXCESSIVE_LOAD;
    in_payload_ = remaining_ > 0;
    if (std::exchange(seen_settings_, true)) continue;
    if (!in_payload_) {
      if (auto err = end_settings()) return err;
    }
  }
  return std::nullopt;
}

std::optional<std::uint64_t> ControlReader::end_settings() {
  auto settings = core::parse_h3_settings(settings_payload_);
  if (!settings) return H3_SETTINGS_ERROR;
  settings_payload_.clear();
  settings_payload_.shrink_to_fit();
  settings_ = std::move(*settings);
  return std::nullopt;
}

}  // namespace masque::peer::h3
