// H3UdpFlow: each call hops onto the connection's strand; a datagram is encoded before the hop, as
// the payload is valid only until then.
#include "h3_udp_flow.hpp"

namespace masque::core {

namespace {

class H3UdpFlow final : public UdpFlow {
 public:
  H3UdpFlow(std::shared_ptr<ConnHold<H3Conn>> hold, std::shared_ptr<H3StreamState> st)
      : ref_(std::move(hold), std::move(st), true, true) {}

  asio::awaitable<Result<void>> send(std::span<const std::uint8_t> payload) override {
    // Encoded before the hop: the payload is only valid until the first suspension.
    auto datagram = encode_h3_datagram(static_cast<std::uint64_t>(ref_.stream()->id), payload);
    co_return co_await ref_.hold().call(ref_.conn()->send_datagram(ref_.stream(), std::move(datagram)));
  }

  asio::awaitable<Result<std::optional<Bytes>>> recv() override {
    // The flow's queues are touched only on the strand, so concurrent receivers take turns there.
    co_return co_await ref_.hold().call(ref_.conn()->recv_udp(ref_.stream()));
  }

  bool ended() const override { return ref_.conn()->ended(); }

 private:
  StreamRef<H3Conn, H3StreamState> ref_;
};

}  // namespace

std::shared_ptr<UdpFlow> make_h3_udp_flow(std::shared_ptr<ConnHold<H3Conn>> hold, std::shared_ptr<H3StreamState> st) {
  return std::make_shared<H3UdpFlow>(std::move(hold), std::move(st));
}

}  // namespace masque::core
