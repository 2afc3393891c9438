// Batched QUIC packet sending: a run of packets leaves as separate datagrams of the right
// sizes whether the kernel segments it (UDP_SEGMENT) or the sender falls back to one call
// per packet (always so on Windows).
#include <gtest/gtest.h>

#include <fstream>

#include "masque/internal/quic/udp_batch.hpp"
#include "masque/internal/quic/udp_endpoint.hpp"

#include "masque/core/asio.hpp"

namespace masque::core::quic {

struct UdpBatchTestAccess {
  static void disable_gso(UdpBatchSender& s) { s.gso_ = false; }
};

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
      if (gro) prepare_udp_socket(rx.native_handle());
      tx.non_blocking(true);
      std::vector<std::uint8_t> batch;
      for (std::size_t i = 0; i < c.sizes.size(); ++i)
        batch.insert(batch.end(), c.sizes[i], static_cast<std::uint8_t>(i));
      UdpBatchSender sender;
      if (!c.gso) UdpBatchTestAccess::disable_gso(sender);
      const auto to = rx.local_endpoint();
      auto out = sender.send(tx.native_handle(), to, batch.data(), batch.size(), c.sizes.front());
      ASSERT_FALSE(out.ec) << out.ec.message();
      EXPECT_EQ(out.sent, batch.size());

      std::vector<std::vector<std::uint8_t>> got;
      std::vector<std::uint8_t> buf(65536);
      while (got.size() < c.sizes.size()) {
        asio::ip::udp::endpoint from;
        const auto r = receive_batch(rx.native_handle(), buf.data(), buf.size(), from);
        ASSERT_FALSE(r.ec) << "after " << got.size() << " datagrams: " << r.ec.message();
        EXPECT_EQ(from, tx.local_endpoint());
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

// A QUIC endpoint's socket takes a burst of full GSO batches while its reader is busy elsewhere,
// as happens at full speed on loopback; a datagram dropped there costs the sender a congestion
// backoff. The kernel's default buffer (about 208 KiB) drops most of this burst.
TEST(UdpEndpoint, TakesABurstOfBatchesWithoutDrops) {
  long rmem_max = 0;
  std::ifstream("/proc/sys/net/core/rmem_max") >> rmem_max;
  constexpr std::size_t BURST = 2 * 1024 * 1024;
  if (rmem_max < static_cast<long>(BURST)) GTEST_SKIP() << "net.core.rmem_max is " << rmem_max;

  asio::io_context io;
  auto rx = std::make_shared<UdpEndpoint>(asio::ip::udp::socket(io, {asio::ip::make_address("127.0.0.1"), 0}));
  asio::ip::udp::socket tx(io, {asio::ip::make_address("127.0.0.1"), 0});
  tx.non_blocking(true);
  // As large as one GSO send may be: 64 KiB in all.
  const std::vector<std::uint8_t> batch(65535 / MAX_UDP_PAYLOAD * MAX_UDP_PAYLOAD, 0x5a);
  UdpBatchSender sender;
  std::size_t sent = 0;
  const auto to = rx->local();
  while (sent < BURST) {
    auto out = sender.send(tx.native_handle(), to, batch.data(), batch.size(), MAX_UDP_PAYLOAD);
    ASSERT_FALSE(out.ec) << "after " << sent << " bytes: " << out.ec.message();
    sent += out.sent;
  }

  std::size_t got = 0;
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    asio::ip::udp::endpoint from;
    const auto r = receive_batch(rx->socket().native_handle(), buf.data(), buf.size(), from);
    if (r.ec) break;
    got += r.len;
  }
  EXPECT_EQ(got, sent);
}

}  // namespace
}  // namespace masque::core::quic
