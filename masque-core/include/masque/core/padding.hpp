#pragma once
// The padding framing: a tunnel stream cut into frames of one fixed length, each a 16-bit
// big-endian payload length, the payload and zero bytes up to the frame length. The wrappers
// are stream halves themselves, so the relay does not know whether a stream is padded.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "masque/core/byte_queue.hpp"
#include "masque/core/tunnel.hpp"

namespace masque::core {

inline constexpr std::size_t PADDING_MIN_FRAME_LEN = 3;
inline constexpr std::size_t PADDING_MAX_FRAME_LEN = 65537;

// Stops the process when `frame_len` is outside PADDING_MIN_FRAME_LEN..=PADDING_MAX_FRAME_LEN.
void check_padding_frame_len(std::size_t frame_len);

// All frames for one write, in one buffer: ceil(size / (frame_len - 2)) frames of exactly
// `frame_len` bytes; nothing for an empty write.
Bytes encode_padded(std::span<const std::uint8_t> data, std::size_t frame_len);

// Room for one read of up to `max` payload bytes straight into the payload slots of padding
// frames, so that a bulk read reaches its frames without a copy. The storage is made when the
// buffers are first asked for, after the socket is known to be readable, and given away by take().
class PaddedReadRoom {
 public:
  PaddedReadRoom(std::size_t frame_len, std::size_t max);
  // The most one read takes.
  std::size_t max() const { return max_; }
  // Where a read puts its bytes, in order; valid until the next call on this thread.
  std::span<const asio::mutable_buffer> buffers();
  // The frames of the first `n` (> 0) bytes read, as encode_padded makes them. A short read is
  // copied into frames of its own size rather than pinning the whole room while it is queued.
  Bytes take(std::size_t n);
  // Lets go of the storage (to the thread's spare) when no read came: a connection that waits
  // holds none.
  void release();

 private:
  std::size_t frame_len_;
  std::size_t max_;
  // Frames of a full read.
  std::size_t frames_;
  std::shared_ptr<std::uint8_t[]> storage_;
};

// Cuts the next frame off the front of `buffer`: its payload (possibly empty), or std::nullopt
// (nothing consumed) while the frame is incomplete. A length above frame_len - 2 is taken as an
// unpadded frame of 2 + length bytes. Padding bytes are dropped unread.
std::optional<Bytes> cut_padded_frame(ByteQueue& buffer, std::size_t frame_len);

class PaddedSender final : public TunnelSendHalf {
 public:
  PaddedSender(std::unique_ptr<TunnelSendHalf> inner, std::size_t frame_len);
  // One inner send per call, carrying every frame of `data` (zero bytes for an empty write).
  asio::awaitable<Result<void>> send(Bytes data) override;
  asio::awaitable<Result<void>> send_copy(std::span<const std::uint8_t> data) override;
  asio::awaitable<Result<void>> finish() override;
  std::size_t frame_len() const override { return frame_len_; }
  asio::awaitable<Result<void>> send_frames(Bytes frames) override;

 private:
  std::unique_ptr<TunnelSendHalf> inner_;
  std::size_t frame_len_;
};

class PaddedReceiver final : public TunnelRecvHalf {
 public:
  PaddedReceiver(std::unique_ptr<TunnelRecvHalf> inner, std::size_t frame_len);
  // The payload of the next non-empty frame, std::nullopt at the clean end of the stream.
  asio::awaitable<Result<std::optional<Bytes>>> recv() override;
  // The payload of the next non-empty frame complete in memory, pulling chunks the inner half
  // already holds.
  std::optional<Bytes> try_recv() override;

 private:
  std::unique_ptr<TunnelRecvHalf> inner_;
  ByteQueue buffer_;
  std::size_t frame_len_;
  // The inner half has reported the end of the stream.
  bool ended_ = false;
};

// Wraps both halves of a stream in the padding framing.
TunnelStream pad_stream(TunnelStream stream, std::size_t frame_len);

}  // namespace masque::core
