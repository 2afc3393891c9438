#pragma once
// ByteQueue: a receive buffer made of the chunks a stream delivered. Taking bytes from the front
// gives a slice of the chunk that holds them without copying; only a run that straddles two or
// more chunks is copied into new storage.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <span>
#include <vector>

#include "masque/core/bytes.hpp"
#include "masque/core/lazy_deque.hpp"

namespace masque::core {

class ByteQueue {
 public:
  // Appends a received chunk (empty chunks are ignored).
  void push(Bytes chunk);
  // Number of buffered bytes.
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Copies up to out.size() bytes from the front into `out` without consuming them; returns how
  // many were copied. Meant for short headers.
  std::size_t peek(std::span<std::uint8_t> out) const {
    if (!chunks_.empty() && chunks_.front().size() >= out.size()) {
      std::memcpy(out.data(), chunks_.front().data(), out.size());
      return out.size();
    }
    return peek_across(out);
  }
  // Removes `n` bytes (n <= size()) from the front and returns them; a slice of the chunk when
  // they lie in one chunk, a copy otherwise.
  Bytes take(std::size_t n) {
    if (n != 0 && chunks_.front().size() > n) {
      Bytes out = chunks_.front().slice(0, n);
      chunks_.front().remove_prefix(n);
      size_ -= n;
      return out;
    }
    return take_across(n);
  }
  // Appends `n` bytes (n <= size()) from the front to `out` and removes them.
  void append_to(std::vector<std::uint8_t>& out, std::size_t n);
  // Removes and drops `n` bytes (n <= size()) from the front.
  void skip(std::size_t n) {
    if (n != 0 && chunks_.front().size() > n) {
      chunks_.front().remove_prefix(n);
      size_ -= n;
      return;
    }
    skip_across(n);
  }

 private:
  // The general cases of the above, when the bytes reach past the first chunk.
  std::size_t peek_across(std::span<std::uint8_t> out) const;
  Bytes take_across(std::size_t n);
  void skip_across(std::size_t n);

  LazyDeque<Bytes> chunks_;
  std::size_t size_ = 0;
};

}  // namespace masque::core
