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
    // The receiver reads one datagram per call, or coalesced runs (GRO) split again.
    for (bool gro : {false, true}) {
      SCOPED_TRACE(testing::Message() << "gso " << c.gso << " gro " << gro << " count " << c.sizes.size());
      asio::ip::udp::socket rx(io, {asio::ip::make_address("127.0.0.1"), 0});
      asio::ip::udp::socket tx(io, {asio::ip::make_address("127.0.0.1"), 0});
      rx.set_option(asio::socket_base::receive_buffer_size(1 << 20));
      if (gro) enable_gro(rx.native_handle());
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

      std::vector<std::vector<std::uint8_t>> got;
      std::vector<std::uint8_t> buf(65536);
      while (got.size() < c.sizes.size()) {
        sockaddr_storage from{};
        socklen_t fromlen = sizeof from;
        const auto r = receive_batch(rx.native_handle(), buf.data(), buf.size(), reinterpret_cast<sockaddr*>(&from), &fromlen);
        ASSERT_EQ(r.err, 0) << "after " << got.size() << " datagrams";
        EXPECT_EQ(fromlen, sizeof(sockaddr_in));
        for_each_datagram(buf.data(), r, [&](const std::uint8_t* p, std::size_t n) {
          got.emplace_back(p, p + n);
          return true;
        });
      }
      ASSERT_EQ(got.size(), c.sizes.size());
      for (std::size_t i = 0; i < c.sizes.size(); ++i) {
        EXPECT_EQ(got[i], std::vector<std::uint8_t>(c.sizes[i], static_cast<std::uint8_t>(i))) << "datagram " << i;
      }
    }
  }
}

}  // namespace
}  // namespace masque::core::quic
