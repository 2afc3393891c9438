#pragma once
// Chunks a stream's sender hands to its connection without a hop onto the connection's strand.
// While the stream is open and holds less than the limit, the sender goes on at once; the
// first chunk since the last drain asks it to post one drain, which moves everything handed
// over meanwhile into the stream. Otherwise the sender takes the strand path, which waits for
// room and reports why the stream cannot take more.

#include <atomic>
#include <mutex>
#include <vector>

#include "masque/core/bytes.hpp"

namespace masque::core {

class SendInbox {
 public:
  explicit SendInbox(std::size_t limit) : limit_(limit) {}

  enum class Offer {
    Taken,           // a drain is already on its way
    TakenPostDrain,  // the caller posts the drain
    Refused,         // `data` is untouched; take the strand path
  };
  // Sender side.
  Offer offer(Bytes& data) {
    if (stopped_.load(std::memory_order_acquire)) return Offer::Refused;
    std::lock_guard lk(mu_);
    if (pending_bytes_ + held_.load(std::memory_order_relaxed) >= limit_) return Offer::Refused;
    pending_bytes_ += data.size();
    pending_.push_back(std::move(data));
    return std::exchange(drain_posted_, true) ? Offer::Taken : Offer::TakenPostDrain;
  }

  // Strand side: everything handed over so far, in order. The taken bytes count as held at
  // once, so a sender never sees them in neither place.
  std::vector<Bytes> take() {
    std::lock_guard lk(mu_);
    drain_posted_ = false;
    held_.fetch_add(std::exchange(pending_bytes_, 0), std::memory_order_relaxed);
    return std::exchange(pending_, {});
  }
  // Strand side: what the stream itself still holds, counted against the limit.
  void set_held(std::size_t n) { held_.store(n, std::memory_order_relaxed); }
  // Strand side: the stream takes nothing more (closed, failed or finished).
  void stop() { stopped_.store(true, std::memory_order_release); }

 private:
  const std::size_t limit_;
  std::mutex mu_;
  std::vector<Bytes> pending_;
  std::size_t pending_bytes_ = 0;
  bool drain_posted_ = false;
  std::atomic<std::size_t> held_{0};
  std::atomic<bool> stopped_{false};
};

}  // namespace masque::core
