#pragma once
// A FIFO for the per-stream queues: std::deque takes a 512-byte block and its map as soon as it
// is made and keeps them while empty, so every idle stream held some of them on both ends of
// the tunnel. This one holds its deque only while it has elements.

#include <cstddef>
#include <deque>
#include <memory>
#include <utility>

namespace masque::core {

template <class T>
class LazyDeque {
 public:
  bool empty() const { return !d_ || d_->empty(); }
  std::size_t size() const { return d_ ? d_->size() : 0; }

  T& front() { return d_->front(); }
  const T& front() const { return d_->front(); }
  T& back() { return d_->back(); }
  T& operator[](std::size_t i) { return (*d_)[i]; }
  const T& operator[](std::size_t i) const { return (*d_)[i]; }

  void push_back(T v) { storage().push_back(std::move(v)); }
  template <class... Args>
  T& emplace_back(Args&&... args) {
    return storage().emplace_back(std::forward<Args>(args)...);
  }
  void pop_front() {
    d_->pop_front();
    if (d_->empty()) d_.reset();
  }
  void clear() { d_.reset(); }

  // Iteration, front to back; nothing to visit when empty.
  template <class F>
  void for_each(F&& f) const {
    if (d_)
      for (const auto& v : *d_) f(v);
  }

 private:
  std::deque<T>& storage() {
    if (!d_) d_ = std::make_unique<std::deque<T>>();
    return *d_;
  }

  std::unique_ptr<std::deque<T>> d_;
};

}  // namespace masque::core
