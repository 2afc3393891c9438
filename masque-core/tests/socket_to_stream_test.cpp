// write_ready on one thread: writes that never block still give the other tasks there a turn.
#include "masque/core/socket_to_stream.hpp"

#include <gtest/gtest.h>

namespace masque::core {
namespace {

using asio::ip::tcp;

TEST(WriteReady, WritesThatNeverBlockLeaveOtherTasksTheirTurn) {
  asio::io_context ctx;
  tcp::acceptor acceptor(ctx, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket writer(ctx);
  writer.connect(acceptor.local_endpoint());
  tcp::socket reader = acceptor.accept();

  // Far less than the socket buffers hold: no write waits, and nobody reads.
  constexpr int WRITES = 200;
  int written = 0;
  int seen_by_other = -1;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        std::array<std::uint8_t, 100> bytes{};
        for (int i = 0; i < WRITES; ++i) {
          asio::const_buffer b = asio::buffer(bytes);
          if (co_await write_ready(writer, std::span(&b, 1))) co_return;
          ++written;
        }
      },
      asio::detached);
  asio::co_spawn(
      ctx, [&]() -> asio::awaitable<void> { seen_by_other = written; co_return; }, asio::detached);
  ctx.run();

  EXPECT_EQ(written, WRITES);
  EXPECT_GE(seen_by_other, 0);
  EXPECT_LT(seen_by_other, WRITES);
  std::size_t n = 0;
  std::array<std::uint8_t, 4096> sink;
  reader.non_blocking(true);
  SystemError ec;
  while (!ec) n += reader.read_some(asio::buffer(sink), ec);
  EXPECT_EQ(n, std::size_t{WRITES} * 100);
}

}  // namespace
}  // namespace masque::core
