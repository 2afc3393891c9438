// Batched QUIC packet sending: a run of packets leaves as separate datagrams of the right
// sizes whether the kernel segments it (UDP_SEGMENT) or the sender falls back to one call
// per packet.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include "quic/udp_batch.hpp"

#include "masque/core/asio.hpp"

namespace masque::core::quic {
namespace {

TEST(UdpBatchSender, RunsArriveAsSeparateDatagrams) {
  struct Case {
    bool gso;
    std::vector<std::size_t> sizes;  // equal sizes, the last may be shorter
  } cases[] = {
      {true, {1200, 1200, 1200, 700}},
      {false, {1200, 1200, 1200, 700}},
      {true, {1452}},
      {true, std::vector<std::size_t>(MAX_GSO_SEGMENTS, 1000)},
      {false, std::vector<std::size_t>(10, 1452)},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gso);
    asio::ip::udp::socket rx(io, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::udp::socket tx(io, {asio::ip::make_address("127.0.0.1"), 0});
    rx.set_option(asio::socket_base::receive_buffer_size(1 << 20));
    tx.non_blocking(true);
    std::vector<std::uint8_t> batch;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) batch.insert(batch.end(), c.sizes[i], static_cast<std::uint8_t>(i));
    UdpBatchSender sender;
    if (!c.gso) sender.disable_gso();
    const auto to = rx.local_endpoint();
    auto out = sender.send(tx.native_handle(), to.data(), static_cast<socklen_t>(to.size()),
                           batch.data(), batch.size(), c.sizes.front());
    ASSERT_EQ(out.err, 0);
    EXPECT_EQ(out.sent, batch.size());
    std::vector<std::uint8_t> buf(65536);
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      const std::size_t n = rx.receive(asio::buffer(buf));
      ASSERT_EQ(n, c.sizes[i]) << "datagram " << i;
      EXPECT_EQ(buf[0], static_cast<std::uint8_t>(i));
      EXPECT_EQ(buf[n - 1], static_cast<std::uint8_t>(i));
    }
  }
}

}  // namespace
}  // namespace masque::core::quic
