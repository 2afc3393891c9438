// The padding codec and PaddedSender/PaddedReceiver: frames with no payload are skipped, and a
// stream that ends inside a frame fails with "padding: truncated tail".
#include "masque/core/padding.hpp"

#include <array>
#include <cstring>
#include <vector>

namespace masque::core {

namespace {

constexpr std::string_view TRUNCATED_TAIL = "padding: truncated tail";
constexpr std::size_t LENGTH_FIELD = 2;

}  // namespace

void check_padding_frame_len(std::size_t frame_len) {
  if (frame_len < PADDING_MIN_FRAME_LEN || frame_len > PADDING_MAX_FRAME_LEN)
    fatal_bug(fmt::format("padding frame length {} outside {}..={}", frame_len, PADDING_MIN_FRAME_LEN,
                          PADDING_MAX_FRAME_LEN));
}

Bytes encode_padded(std::span<const std::uint8_t> data, std::size_t frame_len) {
  const std::size_t room = frame_len - LENGTH_FIELD;
  const std::size_t frames = (data.size() + room - 1) / room;
  // Uninitialised storage: every byte is written below.
  auto storage = std::make_shared_for_overwrite<std::uint8_t[]>(frames * frame_len);
  std::uint8_t* out = storage.get();
  for (std::size_t off = 0; off < data.size(); off += room) {
    const std::size_t chunk = std::min(room, data.size() - off);
    out[0] = static_cast<std::uint8_t>(chunk >> 8);
    out[1] = static_cast<std::uint8_t>(chunk);
    std::memcpy(out + LENGTH_FIELD, data.data() + off, chunk);
    if (chunk < room) std::memset(out + LENGTH_FIELD + chunk, 0, room - chunk);
    out += frame_len;
  }
  const std::uint8_t* begin = storage.get();
  return Bytes::view(std::move(storage), begin, frames * frame_len);
}

std::optional<Bytes> cut_padded_frame(ByteQueue& buffer, std::size_t frame_len) {
  std::array<std::uint8_t, LENGTH_FIELD> head{};
  if (buffer.peek(head) < LENGTH_FIELD) return std::nullopt;
  const std::size_t len = (std::size_t{head[0]} << 8) | head[1];
  const std::size_t pad = len + LENGTH_FIELD <= frame_len ? frame_len - LENGTH_FIELD - len : 0;
  if (buffer.size() < LENGTH_FIELD + len + pad) return std::nullopt;
  buffer.skip(LENGTH_FIELD);
  Bytes payload = buffer.take(len);
  buffer.skip(pad);
  return payload;
}

PaddedSender::PaddedSender(std::unique_ptr<TunnelSendHalf> inner, std::size_t frame_len)
    : inner_(std::move(inner)), frame_len_(frame_len) {
  check_padding_frame_len(frame_len);
}

asio::awaitable<Result<void>> PaddedSender::send(Bytes data) {
  co_return co_await inner_->send(encode_padded(data, frame_len_));
}

// Not a coroutine: the frames are encoded before it returns.
asio::awaitable<Result<void>> PaddedSender::send_copy(std::span<const std::uint8_t> data) {
  return inner_->send(encode_padded(data, frame_len_));
}

asio::awaitable<Result<void>> PaddedSender::finish() { co_return co_await inner_->finish(); }

PaddedReceiver::PaddedReceiver(std::unique_ptr<TunnelRecvHalf> inner, std::size_t frame_len)
    : inner_(std::move(inner)), frame_len_(frame_len) {
  check_padding_frame_len(frame_len);
}

asio::awaitable<Result<std::optional<Bytes>>> PaddedReceiver::recv() {
  for (;;) {
    while (auto payload = cut_padded_frame(buffer_, frame_len_)) {
      if (!payload->empty()) co_return std::optional<Bytes>(std::move(*payload));
    }
    if (ended_) {
      if (buffer_.empty()) co_return std::optional<Bytes>();
      co_return fail(TunnelError::other(std::string(TRUNCATED_TAIL)));
    }
    auto chunk = co_await inner_->recv();
    if (!chunk) co_return fail(std::move(chunk.error()));
    if (*chunk) {
      buffer_.push(std::move(**chunk));
    } else {
      ended_ = true;
    }
  }
}

std::optional<Bytes> PaddedReceiver::try_recv() {
  for (;;) {
    while (auto payload = cut_padded_frame(buffer_, frame_len_)) {
      if (!payload->empty()) return payload;
    }
    if (ended_) return std::nullopt;
    auto chunk = inner_->try_recv();
    if (!chunk) return std::nullopt;
    buffer_.push(std::move(*chunk));
  }
}

TunnelStream pad_stream(TunnelStream stream, std::size_t frame_len) {
  auto [send, recv] = std::move(stream).split();
  return TunnelStream(std::make_unique<PaddedSender>(std::move(send), frame_len),
                      std::make_unique<PaddedReceiver>(std::move(recv), frame_len));
}

}  // namespace masque::core
