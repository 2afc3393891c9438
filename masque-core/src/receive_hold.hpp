#pragma once
// What the streams of one session hold for readers that have not taken it yet, and which of them
// to reset when the session holds too much. Both transports give connection credit back as data
// arrives, so a stream whose reader stops holds its whole window; past the session's limit the
// stalled stream holding most is reset. A reader that keeps taking is never reset for lagging:
// only one that has let its data wait for STALLED_AFTER is, and until one has, the hold may stay
// over the limit (each stream still holds at most its window).
//
// Runs on the connection's strand. `Stream` offers `held_bytes(const Stream&)` (found by ADL):
// what it holds now, updated by the connection before it calls shrank.

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>

#include "masque/core/asio.hpp"

namespace masque::core {

// How long a reader may leave its data waiting before, over the session's limit, its stream is
// reset. Longer than a loaded machine keeps a relay from running; far shorter than a user waits.
inline constexpr std::chrono::seconds STALLED_AFTER{2};

template <class Stream>
class ReceiveHold {
 public:
  using Clock = std::chrono::steady_clock;

  ReceiveHold(const asio::any_io_executor& ex, std::size_t limit, Clock::duration stalled_after = STALLED_AFTER)
      : limit_(limit), stalled_after_(stalled_after), recheck_(ex) {}

  std::size_t total() const { return total_; }
  bool over_limit() const { return total_ > limit_; }

  // `n` bytes arrived for a stream that held `before` bytes until then. Data that finds the
  // stream holding nothing starts to wait now, and `share()` gives the stream to keep; one that
  // holds some already keeps waiting since it began. So most arrivals (every packet of a
  // transfer) cost an addition, not a lookup and a clock read.
  template <class Share>
  void grew(std::size_t before, std::size_t n, Share&& share) {
    total_ += n;
    if (before != 0) return;
    if (std::shared_ptr<Stream> st = share()) entries_.try_emplace(st.get(), Entry{st, Clock::now()});
  }
  // `n` bytes of `st` left the hold: taken by its reader (what remains waits from now on), or
  // dropped.
  void shrank(const Stream& st, std::size_t n, bool taken, Clock::time_point now) {
    total_ -= n;
    auto it = entries_.find(&st);
    if (it == entries_.end()) return;
    if (held_bytes(st) == 0) {
      entries_.erase(it);
    } else if (taken) {
      it->second.waiting_since = now;
    }
  }

  // While the hold is over its limit, resets the stalled stream holding most through `reset`,
  // which lets go of all it holds. When the rest have not stalled yet, `rerun` (which calls this
  // again) runs once the first of them would have.
  template <class Reset, class Rerun>
  void enforce(Reset reset, Rerun rerun) {
    std::optional<Clock::time_point> recheck;
    while (auto st = to_reset(Clock::now(), recheck)) reset(st);
    if (!recheck || (recheck_at_ && *recheck_at_ <= *recheck)) return;
    recheck_at_ = recheck;
    recheck_.expires_at(*recheck);
    // Runs after the connection is gone too, with an error: `this` is touched only without one.
    recheck_.async_wait([this, rerun = std::move(rerun)](const SystemError& ec) mutable {
      if (ec) return;
      recheck_at_.reset();
      rerun();
    });
  }

  // Over the limit: the stalled stream holding most, if a reader has stalled. Otherwise, and
  // when the hold is over the limit, `recheck` is when the first reader would count as stalled.
  std::shared_ptr<Stream> to_reset(Clock::time_point now, std::optional<Clock::time_point>& recheck) const {
    recheck.reset();
    if (!over_limit()) return nullptr;
    const Entry* most = nullptr;
    for (const auto& [key, e] : entries_) {
      const auto stalled_at = e.waiting_since + stalled_after_;
      if (stalled_at > now) {
        if (!recheck || stalled_at < *recheck) recheck = stalled_at;
      } else if (!most || held_bytes(*e.st) > held_bytes(*most->st)) {
        most = &e;
      }
    }
    if (!most) return nullptr;
    recheck.reset();
    return most->st;
  }

 private:
  struct Entry {
    std::shared_ptr<Stream> st;
    // Since when the reader has taken nothing of what the stream holds.
    Clock::time_point waiting_since;
  };

  const std::size_t limit_;
  const Clock::duration stalled_after_;
  std::size_t total_ = 0;
  std::map<const Stream*, Entry> entries_;
  asio::steady_timer recheck_;
  std::optional<Clock::time_point> recheck_at_;
};

}  // namespace masque::core
