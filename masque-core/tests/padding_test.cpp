// The padding sender and receiver over scripted stream halves: the frames on the wire, any chunking
// on receive, truncated tails, an error between chunks, bad frame lengths.
#include "masque/core/padding.hpp"

#include <numeric>

#include <gtest/gtest.h>

#include "masque/testing/halves.hpp"
#include "masque/testing/io.hpp"

namespace masque::core {
namespace {

using V = std::vector<std::uint8_t>;
using testing::RecordingSendHalf;
using testing::ScriptedRecvHalf;
using testing::SendLog;

V operator+(V a, const V& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

V pattern(std::size_t n) {
  V v(n);
  // The values wrap at 256, and as 7 is odd, any 256 neighbouring bytes all differ, so lost or
  // swapped bytes show up.
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return v;
}

// Each frame of a wire image: (payload length field, payload, whether the padding is zero).
struct Frame {
  std::size_t len;
  V payload;
  bool zero_pad;
};
// Expects whole padded frames: the wire size must be a multiple of frame_len and each length at
// most frame_len - 2, or the iterators run past the end.
std::vector<Frame> frames_of(const V& wire, std::size_t frame_len) {
  std::vector<Frame> out;
  for (std::size_t off = 0; off < wire.size(); off += frame_len) {
    // The high byte comes first: 05 12 gives 5 * 256 + 18 = 1298.
    const std::size_t len = (std::size_t{wire[off]} << 8) | wire[off + 1];
    V payload(wire.begin() + off + 2, wire.begin() + off + 2 + len);
    // A full frame has no padding, and all_of over the empty range is true.
    bool zero =
        std::all_of(wire.begin() + off + 2 + len, wire.begin() + off + frame_len, [](auto b) { return b == 0; });
    out.push_back({len, std::move(payload), zero});
  }
  return out;
}

class PaddingTest : public ::testing::Test {
 protected:
  testing::IoRuntime rt{2};

  // Uses a new sender and log on each call, and returns one entry for each inner send, in order.
  std::vector<V> sends(std::size_t frame_len, std::vector<V> writes) {
    auto log = std::make_shared<SendLog>();
    PaddedSender tx(std::make_unique<RecordingSendHalf>(log), frame_len);
    for (auto& w : writes) EXPECT_TRUE(rt.run(tx.send(Bytes::copy(w))));
    return log->snapshot();
  }

  // Everything a receiver yields until the end of the stream or an error. `gather` also takes
  // what try_recv offers after each recv, as the relay does.
  struct Received {
    std::vector<Bytes> payloads;
    // Stays empty when the stream ends in the normal way.
    std::optional<std::string> error;
  };
  Received drain(std::unique_ptr<TunnelRecvHalf> inner, std::size_t frame_len, bool gather = false) {
    PaddedReceiver rx(std::move(inner), frame_len);
    return rt.run([&]() -> asio::awaitable<Received> {
      Received r;
      for (;;) {
        auto got = co_await rx.recv();
        if (!got) {
          r.error = got.error().display();
          co_return r;
        }
        // A result that holds an empty optional is the end of the stream, as opposed to the error
        // handled above.
        if (!*got) co_return r;
        r.payloads.push_back(**got);
        while (gather) {
          auto more = rx.try_recv();
          // Nothing to take without waiting; the outer recv then waits, and is the one to report
          // an end or an error.
          if (!more) break;
          r.payloads.push_back(std::move(*more));
        }
      }
    }());
  }
};

TEST_F(PaddingTest, SenderFramesEachWriteInOneInnerSend) {
  const struct {
    std::size_t frame_len;
    std::size_t write;
    // For 16384 bytes in frames of 1300, twelve frames carry 1298 each, 15576 in all, and the last
    // carries 808. A frame of 65537 reaches 65535, the largest value two length bytes can hold.
    std::vector<std::size_t> lens;  // payload length of each frame
  } cases[] = {
      {16, 30, {14, 14, 2}},
      {16, 14, {14}},
      {1300, 16384, {1298, 1298, 1298, 1298, 1298, 1298, 1298, 1298, 1298, 1298, 1298, 1298, 808}},
      {3, 4, {1, 1, 1, 1}},
      {65537, 65536, {65535, 1}},
      {16, 0, {}},
  };
  for (const auto& c : cases) {
    const V data = pattern(c.write);
    auto s = sends(c.frame_len, {data});
    // Holds for the empty write too: it still makes one inner send, with no bytes in it.
    ASSERT_EQ(s.size(), 1u) << c.frame_len << "/" << c.write;
    ASSERT_EQ(s[0].size(), c.lens.size() * c.frame_len);
    V rebuilt;
    auto frames = frames_of(s[0], c.frame_len);
    ASSERT_EQ(frames.size(), c.lens.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].len, c.lens[i]) << "frame " << i;
      EXPECT_TRUE(frames[i].zero_pad) << "frame " << i;
      rebuilt.insert(rebuilt.end(), frames[i].payload.begin(), frames[i].payload.end());
    }
    EXPECT_EQ(rebuilt, data);
  }
  // The exact bytes of the small case.
  const V data = pattern(30);
  V want{0x00, 0x0E};
  want.insert(want.end(), data.begin(), data.begin() + 14);
  want.insert(want.end(), {0x00, 0x0E});
  want.insert(want.end(), data.begin() + 14, data.begin() + 28);
  want.insert(want.end(), {0x00, 0x02, data[28], data[29]});
  // The third frame has 4 bytes so far, and zeros fill it to 16, which makes three frames of 16.
  want.resize(48, 0x00);
  EXPECT_EQ(sends(16, {data})[0], want);
}

// send_copy reads a reused buffer before it returns: overwriting the buffer before the send is
// awaited changes nothing on the wire, which matches what send puts there.
TEST_F(PaddingTest, SendCopyReadsTheBufferBeforeItReturns) {
  const V data = pattern(16384);
  auto log = std::make_shared<SendLog>();
  PaddedSender tx(std::make_unique<RecordingSendHalf>(log), 1300);
  V reused = data;
  auto pending = tx.send_copy(reused);
  // The send has not been awaited yet, so a sender that read the buffer late would put 0xEE on the
  // wire.
  std::fill(reused.begin(), reused.end(), 0xEE);
  EXPECT_TRUE(rt.run(std::move(pending)));
  EXPECT_EQ(log->snapshot(), sends(1300, {data}));
}

TEST_F(PaddingTest, FinishAndErrorsPassThrough) {
  auto log = std::make_shared<SendLog>();
  PaddedSender tx(std::make_unique<RecordingSendHalf>(log), 16);
  EXPECT_TRUE(rt.run(tx.finish()));
  EXPECT_EQ(log->finishes, 1);
  EXPECT_TRUE(log->sends.empty());  // no trailer frame

  // This inner half fails with the given error, which must come back unchanged from both send and
  // finish.
  PaddedSender broken(std::make_unique<RecordingSendHalf>(log, TunnelError::io(std::string("Broken pipe"))), 16);
  auto r = rt.run(broken.send(Bytes::copy(pattern(5))));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "io error: Broken pipe");
  auto f = rt.run(broken.finish());
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().display(), "io error: Broken pipe");
}

TEST_F(PaddingTest, ReceiverYieldsSamePayloadsForAnyChunking) {
  for (std::size_t frame_len : {3u, 16u, 1300u}) {
    // The sizes surround the 1298 bytes that a frame of 1300 holds: 1298 fits exactly, 1299 spills
    // one byte into a second frame, and 2600 leaves 4 bytes for a third.
    const std::vector<std::size_t> writes{1, 30, 2600, 7, 1298, 1299};
    V wire;
    V data;
    for (auto n : writes) {
      const V w = pattern(n);
      data.insert(data.end(), w.begin(), w.end());
      auto s = sends(frame_len, {w});
      wire.insert(wire.end(), s[0].begin(), s[0].end());
    }
    // Steps of 1 split the length field, steps one off the frame length move the cut through
    // successive frames, and the last step delivers everything at once.
    for (std::size_t step : {std::size_t{1}, std::size_t{2}, frame_len - 1, frame_len + 1, wire.size()}) {
      for (bool gather : {false, true}) {
        auto r = drain(ScriptedRecvHalf::chunked(wire, step), frame_len, gather);
        ASSERT_FALSE(r.error) << *r.error;
        V got;
        for (const auto& p : r.payloads) {
          EXPECT_FALSE(p.empty());
          // Holds because the sender pads every frame here; an unpadded frame may carry more.
          EXPECT_LE(p.size(), frame_len - 2);
          got.insert(got.end(), p.data(), p.data() + p.size());
        }
        EXPECT_EQ(got, data) << "frame_len " << frame_len << " step " << step << " gather " << gather;
      }
    }
  }
}

TEST_F(PaddingTest, ReceiverEdgeFrames) {
  // Fills head with zeros up to total; a longer head would be cut by resize.
  auto frame = [](V head, std::size_t total) {
    head.resize(total, 0x00);
    return head;
  };
  const struct {
    const char* name;
    // In the unpadded case the length 0x10 is 16, above the 14 that fit in a frame of 16, so the
    // frame takes 2 + 16 = 18 bytes and the next one follows directly.
    V wire;
    std::vector<std::string> payloads;
    std::optional<std::string> error;
  } cases[] = {
      {"empty stream", {}, {}, std::nullopt},
      {"empty frame is skipped", frame({0x00, 0x00}, 16) + frame({0x00, 0x01, 'a'}, 16), {"a"}, std::nullopt},
      {"one byte left over", frame({0x00, 0x01, 'a'}, 16) + V{0x00}, {"a"}, "padding: truncated tail"},
      {"partial frame left over", V{0x00, 0x02, 'a', 'b'}, {}, "padding: truncated tail"},
      {"length above frame_len - 2 is an unpadded frame",
       V{0x00, 0x10} + V(16, 'z') + frame({0x00, 0x01, 'q'}, 16),
       {std::string(16, 'z'), "q"},
       std::nullopt},
      {"padding content is not checked", V{0x00, 0x01, 'a'} + V(13, 0xEE), {"a"}, std::nullopt},
  };
  for (const auto& c : cases) {
    // The lower bound of 1 keeps the step above zero for the empty stream.
    for (std::size_t step : {std::size_t{1}, std::max<std::size_t>(c.wire.size(), 1)}) {
      auto r = drain(ScriptedRecvHalf::chunked(c.wire, step), 16, true);
      std::vector<std::string> got;
      for (const auto& p : r.payloads) got.emplace_back(p.as_string_view());
      EXPECT_EQ(got, c.payloads) << c.name << " step " << step;
      EXPECT_EQ(r.error, c.error) << c.name << " step " << step;
    }
  }
}

TEST_F(PaddingTest, ReceiverKeepsBufferAcrossInnerError) {
  const V wire = sends(16, {pattern(5)})[0];
  std::deque<ScriptedRecvHalf::Item> items;
  // Delivers 4 of the frame's 16 bytes, then an error, then the other 12.
  items.emplace_back(Bytes::copy(std::span(wire).first(4)));
  items.emplace_back(fail(TunnelError::io(std::string("Connection reset by peer"))));
  items.emplace_back(Bytes::copy(std::span(wire).subspan(4)));
  PaddedReceiver rx(std::make_unique<ScriptedRecvHalf>(std::move(items)), 16);
  // Half a frame in memory and an error behind it: nothing to take without waiting.
  EXPECT_FALSE(rx.try_recv());
  auto e = rt.run(rx.recv());
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().display(), "io error: Connection reset by peer");
  // Succeeds only if the receiver kept the first 4 bytes through the error; losing them would make
  // it read a length from the middle of the payload.
  auto p = rt.run(rx.recv());
  ASSERT_TRUE(p && *p);
  EXPECT_EQ((*p)->to_vector(), pattern(5));
  // With the script used up, the inner half reports the end of the stream.
  auto end = rt.run(rx.recv());
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

TEST_F(PaddingTest, PayloadInsideOneChunkIsNotCopied) {
  const Bytes wire = Bytes::copy(sends(16, {pattern(20)})[0]);
  std::deque<ScriptedRecvHalf::Item> items;
  // The pointer checks below need this copy to share storage with wire.
  items.emplace_back(wire);
  PaddedReceiver rx(std::make_unique<ScriptedRecvHalf>(std::move(items)), 16);
  auto a = rt.run(rx.recv());
  auto b = rt.run(rx.recv());
  ASSERT_TRUE(a && *a && b && *b);
  EXPECT_EQ((*a)->data(), wire.data() + 2);
  // The 20 bytes split into 14 and 6, so the second frame starts at offset 16 and its payload at
  // 18.
  EXPECT_EQ((*b)->data(), wire.data() + 18);
}

TEST(PaddingDeathTest, FrameLengthOutOfRangeStopsTheProcess) {
  // The accepted range is 3 to 65537: a length of 2 leaves no room for payload, and 65538 would
  // need a payload length of 65536, which two bytes cannot hold. The null halves do not matter, as
  // the process stops first.
  for (std::size_t bad : {std::size_t{0}, std::size_t{2}, std::size_t{65538}}) {
    EXPECT_DEATH(PaddedSender(nullptr, bad), "padding frame length");
    EXPECT_DEATH(PaddedReceiver(nullptr, bad), "padding frame length");
  }
}

}  // namespace
}  // namespace masque::core
