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

// Writes the length field of a frame holding `len` payload bytes, and zeroes the rest of it.
void close_frame(std::uint8_t* frame, std::size_t len, std::size_t frame_len) {
  frame[0] = static_cast<std::uint8_t>(len >> 8);
  frame[1] = static_cast<std::uint8_t>(len);
  const std::size_t room = frame_len - LENGTH_FIELD;
  if (len < room) std::memset(frame + LENGTH_FIELD + len, 0, room - len);
}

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
    std::memcpy(out + LENGTH_FIELD, data.data() + off, chunk);
    close_frame(out, chunk, frame_len);
    out += frame_len;
  }
  const std::uint8_t* begin = storage.get();
  return Bytes::view(std::move(storage), begin, frames * frame_len);
}

namespace {

// A room's storage that the last short read on this thread left behind, for the next read: a
// short read is copied out of its room, and making and freeing a whole room for each one cost
// more than the copy saves.
struct SpareRoom {
  std::shared_ptr<std::uint8_t[]> block;
  std::size_t size = 0;
};
thread_local SpareRoom spare_room;

}  // namespace

PaddedReadRoom::PaddedReadRoom(std::size_t frame_len, std::size_t max) : frame_len_(frame_len), max_(max) {
  check_padding_frame_len(frame_len);
  const std::size_t room = frame_len - LENGTH_FIELD;
  frames_ = (max + room - 1) / room;
}

std::span<const asio::mutable_buffer> PaddedReadRoom::buffers() {
  const std::size_t room = frame_len_ - LENGTH_FIELD;
  if (!storage_) {
    const std::size_t size = frames_ * frame_len_;
    if (spare_room.block && spare_room.size == size) {
      storage_ = std::move(spare_room.block);
    } else {
      // Uninitialised: take() writes every byte of the frames it hands out.
      storage_ = std::make_shared_for_overwrite<std::uint8_t[]>(size);
    }
  }
  // The list lives on the thread, not in every waiting connection: a read uses it at once. It is
  // made again only for other storage (the spare room is read into again and again).
  thread_local std::vector<asio::mutable_buffer> slots;
  struct Made {
    const std::uint8_t* storage = nullptr;
    std::size_t frame_len = 0, max = 0;
  };
  thread_local Made made;
  if (made.storage != storage_.get() || made.frame_len != frame_len_ || made.max != max_) {
    slots.clear();
    for (std::size_t i = 0; i < frames_; ++i) {
      slots.emplace_back(storage_.get() + i * frame_len_ + LENGTH_FIELD, std::min(room, max_ - i * room));
    }
    made = {storage_.get(), frame_len_, max_};
  }
  return slots;
}

Bytes PaddedReadRoom::take(std::size_t n) {
  const std::size_t room = frame_len_ - LENGTH_FIELD;
  const std::size_t frames = (n + room - 1) / room;
  // A short read in the whole room would keep all of it alive while it waits to be sent (or,
  // over QUIC, acknowledged): its frames are copied instead.
  if (frames * 2 <= frames_) {
    auto small = std::make_shared_for_overwrite<std::uint8_t[]>(frames * frame_len_);
    for (std::size_t i = 0; i < frames; ++i) {
      const std::size_t at = i * frame_len_ + LENGTH_FIELD;
      std::memcpy(small.get() + at, storage_.get() + at, std::min(room, n - i * room));
    }
    release();
    storage_ = std::move(small);
  }
  std::uint8_t* const base = storage_.get();
  for (std::size_t i = 0; i < frames; ++i) close_frame(base + i * frame_len_, std::min(room, n - i * room), frame_len_);
  const std::uint8_t* begin = base;
  return Bytes::view(std::move(storage_), begin, frames * frame_len_);
}

void PaddedReadRoom::release() {
  if (!storage_) return;
  spare_room.block = std::move(storage_);
  spare_room.size = frames_ * frame_len_;
}

// Consumes nothing until a whole frame is buffered, so the caller can push more bytes and try
// again.
std::optional<Bytes> cut_padded_frame(ByteQueue& buffer, std::size_t frame_len) {
  std::array<std::uint8_t, LENGTH_FIELD> head{};
  if (buffer.peek(head) < LENGTH_FIELD) return std::nullopt;
  const std::size_t len = (std::size_t{head[0]} << 8) | head[1];
  // With frame_len 1000, a length of 4 leaves 994 bytes of padding. A length that does not fit the
  // frame counts as having no padding, so 2000 takes 2002 bytes from the stream.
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

asio::awaitable<Result<void>> PaddedSender::send_frames(Bytes frames) { return inner_->send(std::move(frames)); }

PaddedReceiver::PaddedReceiver(std::unique_ptr<TunnelRecvHalf> inner, std::size_t frame_len)
    : inner_(std::move(inner)), frame_len_(frame_len) {
  check_padding_frame_len(frame_len);
}

asio::awaitable<Result<std::optional<Bytes>>> PaddedReceiver::recv() {
  for (;;) {
    while (auto payload = cut_padded_frame(buffer_, frame_len_)) {
      // Frames with no payload are passed over, since they carry only padding.
      if (!payload->empty()) co_return std::optional<Bytes>(std::move(*payload));
    }
    // Checked after the cutting loop, so complete frames still buffered at the end of the stream
    // are delivered first.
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

// Empty means nothing can be had right now; only recv() tells the end of the stream or a truncated
// tail apart from that.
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
