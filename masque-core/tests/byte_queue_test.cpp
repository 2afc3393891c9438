// ByteQueue::append_to across chunk boundaries: bytes leave in order and the rest stays queued.
#include "masque/core/byte_queue.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace masque::core {
namespace {

using V = std::vector<std::uint8_t>;

// append_to moves bytes out in order across chunk boundaries and leaves the rest queued.
TEST(ByteQueueTest, AppendToTakesAcrossChunks) {
  ByteQueue q;
  for (const V& c : {V{1, 2, 3}, V{4, 5, 6, 7, 8}, V{9, 10}}) q.push(Bytes::copy(c));
  V out{0xFF};
  q.append_to(out, 0);
  q.append_to(out, 4);
  EXPECT_EQ(out, (V{0xFF, 1, 2, 3, 4}));
  EXPECT_EQ(q.size(), 6u);
  q.append_to(out, 6);
  EXPECT_EQ(out, (V{0xFF, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_TRUE(q.empty());
  q.push(Bytes::copy(V{11}));
  q.append_to(out, 1);
  EXPECT_EQ(out.back(), 11);
  EXPECT_TRUE(q.empty());
}

}  // namespace
}  // namespace masque::core
