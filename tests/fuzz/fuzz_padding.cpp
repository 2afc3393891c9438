// Runs the padding receiver over the input (frame length and chunk size from its first bytes)
// and checks that encode_padded output of the same bytes comes back unchanged.
#include <cstdlib>
#include <cstring>
#include <deque>

#include "masque/core/padding.hpp"

using namespace masque::core;

namespace {

// Hands out fixed chunks, then the end of the stream.
class Chunks final : public TunnelRecvHalf {
 public:
  // Empty data queues nothing, so the first recv() already reports the end.
  Chunks(std::span<const std::uint8_t> data, std::size_t step) {
    for (std::size_t off = 0; off < data.size(); off += step)
      items_.push_back(Bytes::copy(data.subspan(off, std::min(step, data.size() - off))));
  }
  asio::awaitable<Result<std::optional<Bytes>>> recv() override {
    if (items_.empty()) co_return std::optional<Bytes>();
    auto b = std::move(items_.front());
    items_.pop_front();
    co_return std::optional<Bytes>(std::move(b));
  }

 private:
  std::deque<Bytes> items_;
};

struct Outcome {
  std::vector<std::uint8_t> bytes;
  bool clean_end = false;
};

// Runs one receiver to its end and collects its output. clean_end stays false when it ends with
// the truncated-tail error, the one error accepted here.
Outcome drain(asio::io_context& ctx, std::span<const std::uint8_t> wire, std::size_t frame_len, std::size_t step) {
  Outcome out;
  auto body = [&]() -> asio::awaitable<void> {
    PaddedReceiver rx(std::make_unique<Chunks>(wire, step), frame_len);
    for (;;) {
      auto r = co_await rx.recv();
      if (!r) {
        if (r.error().display() != "padding: truncated tail") std::abort();
        co_return;
      }
      if (!*r) {
        out.clean_end = true;
        co_return;
      }
      if ((*r)->empty()) std::abort();
      out.bytes.insert(out.bytes.end(), (*r)->data(), (*r)->data() + (*r)->size());
    }
  };
  // body is a named lambda because the coroutine reaches its captures through the closure, which
  // must live until run() returns.
  asio::co_spawn(ctx, body(), asio::detached);
  // The context is shared by all calls, and a run() that ran out of work leaves it stopped;
  // without restart() the next run() would return at once.
  ctx.restart();
  ctx.run();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  static asio::io_context ctx;
  // Bytes 0x05 0xDC give 1500, which wraps to 0 and so to the minimum length; the largest is the
  // minimum plus 1499.
  const std::size_t frame_len = PADDING_MIN_FRAME_LEN + ((std::size_t{data[0]} << 8 | data[1]) % 1500);
  const std::size_t step = data[2] % 64 + 1;
  const std::span<const std::uint8_t> in(data + 3, size - 3);

  const auto got = drain(ctx, in, frame_len, step);
  if (got.bytes.size() > in.size()) std::abort();

  const Bytes wire = encode_padded(in, frame_len);
  const std::size_t room = frame_len - 2;
  // Rounds up to whole frames: 2500 bytes with room 1000 need (2500 + 999) / 1000 = 3 frames, 3 *
  // 1002 = 3006 bytes. Empty input needs none.
  if (wire.size() != (in.size() + room - 1) / room * frame_len) std::abort();
  const auto back = drain(ctx, wire, frame_len, step);
  if (!back.clean_end || back.bytes.size() != in.size() ||
      (!in.empty() && std::memcmp(back.bytes.data(), in.data(), in.size()) != 0))
    std::abort();
  return 0;
}
