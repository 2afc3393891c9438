// H2UdpFlow: each send is one DATAGRAM capsule on the request stream; receives cut capsules out of
// the stream's chunks and refuse one larger than a UDP payload.
#include "h2_udp_flow.hpp"

#include "masque/core/varint.hpp"

namespace masque::core {

namespace {

// A UDP payload is at most 65535 bytes; a capsule header adds at most 17. A buffer holding more
// without a complete capsule comes from a peer announcing an oversized one.
constexpr std::size_t MAX_CAPSULE_BUFFER = 65535 + 17;

// The next payload from the stream's capsules; on the strand.
asio::awaitable<Result<std::optional<Bytes>>> recv_capsule(std::shared_ptr<H2Conn> conn, std::shared_ptr<H2Stream> st,
                                                           std::shared_ptr<ByteQueue> buf) {
  for (;;) {
    if (auto capsule = take_capsule(*buf)) {
      auto payload = datagram_payload(*capsule);
      if (!payload) co_return fail(payload.error());
      co_return std::optional<Bytes>(std::move(*payload));
    }
    if (buf->size() > MAX_CAPSULE_BUFFER) {
      co_return fail(TunnelError::other("udp capsule recv: capsule exceeds the largest UDP payload"));
    }
    auto chunk = co_await conn->next_chunk(st);
    if (!chunk) co_return fail(TunnelError::other(fmt::format("udp capsule recv: {}", chunk.error())));
    // The end of the flow; an incomplete capsule left in the buffer is dropped.
    if (!*chunk) co_return std::optional<Bytes>();
    buf->push(std::move(**chunk));
  }
}

class H2UdpFlow final : public UdpFlow {
 public:
  H2UdpFlow(std::shared_ptr<ConnHold<H2Conn>> hold, std::shared_ptr<H2Stream> st)
      : ref_(std::move(hold), std::move(st), true, true), buf_(std::make_shared<ByteQueue>()) {}

  asio::awaitable<Result<void>> send(std::span<const std::uint8_t> payload) override {
    auto capsule = encode_datagram_capsule(payload);
    auto problem = co_await ref_.hold().call(ref_.conn()->push(ref_.stream(), std::move(capsule)));
    if (problem) co_return fail(TunnelError::other(fmt::format("udp capsule send: {}", problem->text)));
    co_return Result<void>{};
  }

  asio::awaitable<Result<std::optional<Bytes>>> recv() override {
    // The buffer is touched only on the strand, so concurrent receivers take turns there.
    co_return co_await ref_.hold().call(recv_capsule(ref_.conn(), ref_.stream(), buf_));
  }

 private:
  StreamRef<H2Conn, H2Stream> ref_;
  std::shared_ptr<ByteQueue> buf_;
};

}  // namespace

std::shared_ptr<UdpFlow> make_h2_udp_flow(std::shared_ptr<ConnHold<H2Conn>> hold, std::shared_ptr<H2Stream> st) {
  return std::make_shared<H2UdpFlow>(std::move(hold), std::move(st));
}

}  // namespace masque::core
