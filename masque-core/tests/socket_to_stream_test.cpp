// write_ready on one thread: writes that never block still give the other tasks there a turn;
// read_ready into padding frames.
#include "masque/core/socket_to_stream.hpp"

#include <gtest/gtest.h>

#include "masque/core/padding.hpp"

namespace masque::core {
namespace {

using asio::ip::tcp;

// A connected loopback pair on one context.
struct SocketPair {
  SocketPair() : acceptor(ctx, {asio::ip::make_address("127.0.0.1"), 0}), writer(ctx) {
    writer.connect(acceptor.local_endpoint());
    reader = acceptor.accept();
  }
  asio::io_context ctx;
  tcp::acceptor acceptor;
  tcp::socket writer;
  tcp::socket reader{ctx};
};

std::pair<SystemError, Bytes> run_read(asio::io_context& ctx, tcp::socket& from, PaddedReadRoom& room, bool& drained) {
  std::pair<SystemError, Bytes> out;
  asio::co_spawn(
      ctx, [&]() -> asio::awaitable<void> { out = co_await read_ready(from, room, drained); }, asio::detached);
  ctx.restart();
  ctx.run();
  return out;
}

TEST(WriteReady, WritesThatNeverBlockLeaveOtherTasksTheirTurn) {
  SocketPair pair;
  auto& ctx = pair.ctx;
  auto& writer = pair.writer;
  auto& reader = pair.reader;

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

// Reads straight into padding frames give the frames encode_padded makes of the same bytes,
// for reads that fill the room, end inside a frame or on its edge, or are short enough to be
// copied into frames of their own; the end of the socket is reported as eof.
TEST(ReadReady, ReadsIntoPaddingFramesGiveTheEncodedFrames) {
  SocketPair pair;
  auto& ctx = pair.ctx;
  auto& writer = pair.writer;
  auto& reader = pair.reader;

  struct Case {
    std::size_t frame_len, max, write;
  };
  const Case cases[] = {
      {1300, 16384, 16384}, {1300, 16384, 101},  {1300, 16384, 1298}, {1300, 16384, 1299},
      {1300, 16384, 9000},  {1300, 65536, 65536}, {3, 10, 10},        {3, 10, 1},
  };
  std::size_t seq = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "frame " << c.frame_len << ", room " << c.max << ", write " << c.write);
    std::vector<std::uint8_t> data(c.write);
    for (auto& b : data) b = static_cast<std::uint8_t>(seq++ * 31 + 7);
    asio::write(writer, asio::buffer(data));
    PaddedReadRoom room(c.frame_len, c.max);
    bool drained = false;
    std::vector<std::uint8_t> got;
    // Loopback may hand a write over in pieces: read until all of it is framed.
    std::size_t payload = 0;
    while (payload < c.write) {
      auto [ec, frames] = run_read(ctx, reader, room, drained);
      ASSERT_FALSE(ec) << ec.message();
      got.insert(got.end(), frames.data(), frames.data() + frames.size());
      for (std::size_t off = 0; off < frames.size(); off += c.frame_len) {
        payload += (std::size_t{frames.data()[off]} << 8) | frames.data()[off + 1];
      }
    }
    const auto want = encode_padded(data, c.frame_len);
    EXPECT_EQ(got, std::vector<std::uint8_t>(want.data(), want.data() + want.size()));
  }
  writer.close();
  PaddedReadRoom room(1300, 16384);
  bool drained = false;
  auto [ec, frames] = run_read(ctx, reader, room, drained);
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_EQ(frames.size(), 0u);
}

}  // namespace
}  // namespace masque::core
