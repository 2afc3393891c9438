// ByteQueue's paths across chunk boundaries: peeking, taking (which copies only a run that
// straddles chunks) and skipping.
#include "masque/core/byte_queue.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

namespace masque::core {

void ByteQueue::push(Bytes chunk) {
  if (chunk.empty()) return;
  size_ += chunk.size();
  chunks_.push_back(std::move(chunk));
}

std::size_t ByteQueue::peek_across(std::span<std::uint8_t> out) const {
  std::size_t copied = 0;
  chunks_.for_each([&](const Bytes& c) {
    // Once `out` is full, n is 0 for the chunks that remain.
    const std::size_t n = std::min(c.size(), out.size() - copied);
    std::memcpy(out.data() + copied, c.data(), n);
    copied += n;
  });
  return copied;
}

Bytes ByteQueue::take_across(std::size_t n) {
  if (n == 0) return {};
  // A front chunk of exactly n bytes is moved out, not copied.
  if (chunks_.front().size() == n) {
    Bytes out = std::move(chunks_.front());
    chunks_.pop_front();
    size_ -= n;
    return out;
  }
  std::vector<std::uint8_t> joined;
  joined.reserve(n);
  append_to(joined, n);
  return Bytes::take(std::move(joined));
}

void ByteQueue::append_to(std::vector<std::uint8_t>& out, std::size_t n) {
  // n must not exceed size_, or this wraps and the loop runs past the last chunk.
  size_ -= n;
  while (n > 0) {
    Bytes& c = chunks_.front();
    const std::size_t k = std::min(c.size(), n);
    out.insert(out.end(), c.data(), c.data() + k);
    if (k == c.size()) {
      chunks_.pop_front();
    } else {
      c.remove_prefix(k);
    }
    n -= k;
  }
}

void ByteQueue::skip_across(std::size_t n) {
  size_ -= n;
  while (n > 0) {
    Bytes& c = chunks_.front();
    // With chunks of 3 and 5, skipping 4 pops the first and trims the second to 4.
    if (c.size() > n) {
      c.remove_prefix(n);
      return;
    }
    n -= c.size();
    chunks_.pop_front();
  }
}

}  // namespace masque::core
