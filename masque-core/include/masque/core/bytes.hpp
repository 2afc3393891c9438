#pragma once
// Bytes: an immutable, reference-counted byte slice. Copies and slices share the storage, so
// received payloads travel through the layers without being copied.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace masque::core {

class Bytes {
 public:
  Bytes() = default;

  // Takes ownership of the vector without copying it.
  static Bytes take(std::vector<std::uint8_t>&& v) {
    auto owner = std::make_shared<std::vector<std::uint8_t>>(std::move(v));
    Bytes b;
    b.data_ = owner->data();
    b.size_ = owner->size();
    b.owner_ = std::move(owner);
    return b;
  }
  static Bytes copy(std::span<const std::uint8_t> s) { return take(std::vector<std::uint8_t>(s.begin(), s.end())); }
  static Bytes copy(std::string_view s) {
    return copy(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
  }
  // Wraps memory owned by `owner`; the slice keeps the owner alive.
  static Bytes view(std::shared_ptr<const void> owner, const std::uint8_t* data, std::size_t size) {
    Bytes b;
    b.owner_ = std::move(owner);
    b.data_ = data;
    b.size_ = size;
    return b;
  }

  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const std::uint8_t> span() const { return {data_, size_}; }
  operator std::span<const std::uint8_t>() const { return span(); }
  std::string_view as_string_view() const { return {reinterpret_cast<const char*>(data_), size_}; }
  std::vector<std::uint8_t> to_vector() const { return {data_, data_ + size_}; }

  // A sub-slice sharing the same storage; `off + len` must not exceed size().
  Bytes slice(std::size_t off, std::size_t len) const {
    Bytes b = *this;
    b.data_ += off;
    b.size_ = len;
    return b;
  }
  Bytes slice_from(std::size_t off) const { return slice(off, size_ - off); }
  // Drops the first `n` bytes (n <= size()) in place, without touching the shared owner.
  void remove_prefix(std::size_t n) {
    data_ += n;
    size_ -= n;
  }

  friend bool operator==(const Bytes& a, const Bytes& b) {
    return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data_, b.data_, a.size_) == 0);
  }

 private:
  std::shared_ptr<const void> owner_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace masque::core
