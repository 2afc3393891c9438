#pragma once
// The small async helpers the whole system shares, on top of Asio's C++20 coroutines.
//
// Cancellation: a Task is aborted by emitting a terminal cancellation on its own strand. The
// operation it is suspended in completes with operation_aborted, which (Asio's default
// throw_if_cancelled) unwinds the coroutine. Every waiting primitive here honours that, so
// abort and with_timeout never hang on them.

#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <functional>
#include <list>

#include "masque/core/asio.hpp"

namespace masque::core {

namespace detail {

// A suspended waiter: called once with the outcome; it resumes the coroutine through a post to
// the coroutine's own executor (or a WakeBatch's run()), never inline.
class WaitHandler {
  struct Base {
    virtual ~Base() = default;
    virtual void call(SystemError ec) = 0;
  };
  template <class F>
  struct Impl final : Base {
    explicit Impl(F f) : f(std::move(f)) {}
    void call(SystemError ec) override { f(ec); }
    F f;
  };

 public:
  template <class F>
  explicit WaitHandler(F f) : p_(std::make_unique<Impl<F>>(std::move(f))) {}
  void operator()(SystemError ec) { std::exchange(p_, nullptr)->call(ec); }

 private:
  std::unique_ptr<Base> p_;
};

}  // namespace detail

class WakeBatch;

namespace detail {
inline thread_local WakeBatch* open_wake_batch = nullptr;
}  // namespace detail

// Wake-ups of waiters on this thread's own context, held while a codec call runs (the reading of
// a run of QUIC packets) and resumed here once it is over, in the order they came: the woken
// coroutine (an open whose answer came, a reader whose data came) goes on at once, not after a
// turn of the event loop, and never inside the codec's callbacks. Opened by a coroutine or
// handler of that context, on a thread that runs no other; what run() did not take is posted
// when the batch ends. Wake-ups made while run() resumes are posted as usual. The HTTP/2 readers
// do not use it: there the woken relays ran before the reader's next read was under way, and
// eight bulk connections lost 7-9 % of their throughput.
class WakeBatch {
 public:
  explicit WakeBatch(const asio::any_io_executor& ex);
  ~WakeBatch();
  WakeBatch(const WakeBatch&) = delete;
  WakeBatch& operator=(const WakeBatch&) = delete;

  // Stops holding and resumes what was held.
  void run();

  // The batch that holds wake-ups for `ctx` on this thread, if one is open.
  static WakeBatch* holding(const asio::execution_context& ctx) {
    auto* b = detail::open_wake_batch;
    return b != nullptr && b->ctx_ == &ctx ? b : nullptr;
  }
  template <class F>
  void hold(F f) {
    held_.push_back(std::make_unique<Held<F>>(std::move(f)));
  }

 private:
  struct HeldBase {
    virtual ~HeldBase() = default;
    virtual void call() = 0;
  };
  template <class F>
  struct Held final : HeldBase {
    explicit Held(F f) : f(std::move(f)) {}
    void call() override { std::move(f)(); }
    F f;
  };
  void close();

  // Null when nothing may be held here (a context other threads run too).
  asio::io_context* ctx_ = nullptr;
  WakeBatch* outer_ = nullptr;
  bool open_ = false;
  std::vector<std::unique_ptr<HeldBase>> held_;
};

namespace detail {

// A FIFO of suspended waiters. Each waiter is completed exactly once: granted in order, or
// removed with operation_aborted when its coroutine is cancelled.
class WaiterQueue : public std::enable_shared_from_this<WaiterQueue> {
 public:
  // All members are guarded by mu.
  std::mutex mu;

  // Queues the completion handler of an async_initiate; the caller holds `lk` on mu, which is
  // released here. A cancellation of the waiting coroutine removes it with operation_aborted.
  template <class Handler>
  void push(std::unique_lock<std::mutex>& lk, Handler&& h) {
    auto slot = asio::get_associated_cancellation_slot(h);  // before h is moved
    push_slot(lk, slot, wrap(std::forward<Handler>(h)));
  }
  template <class Handler>
  static WaitHandler wrap(Handler&& h) {
    auto ex = asio::get_associated_executor(h);
    if constexpr (std::is_same_v<decltype(ex), asio::any_io_executor>) {
      // A waiter on a worker's own context is posted straight to that context. Through the
      // type-erased executor a post converts it three times (about 3000 instructions), and
      // every relayed chunk and every stream open wakes a waiter or more.
      if (const auto* io = ex.template target<IoExecutor>()) return post_to(*io, std::forward<Handler>(h));
      if (const auto* io = ex.template target<TrackedIoExecutor>()) return post_to(*io, std::forward<Handler>(h));
    }
    return WaitHandler(
        [ex, h = std::forward<Handler>(h)](SystemError ec) mutable { asio::post(ex, asio::append(std::move(h), ec)); });
  }
  // Removes the oldest waiter; the caller holds mu. Empty when there is none.
  std::optional<WaitHandler> pop_front();
  bool empty() const { return waiters_.empty(); }

  static void complete(WaitHandler h, SystemError ec) { h(ec); }

  // Suspends the calling coroutine; `init` receives the completion handler. Callers pass a
  // named lambda: GCC 12 destroys a capturing lambda written inside a co_await expression twice.
  template <class Init>
  static asio::awaitable<void> suspend(Init init) {
    return asio::async_initiate<decltype(asio::use_awaitable), void(SystemError)>(std::move(init), asio::use_awaitable);
  }

 private:
  using IoExecutor = asio::io_context::executor_type;
  using TrackedIoExecutor =
      std::decay_t<decltype(asio::prefer(std::declval<IoExecutor>(), asio::execution::outstanding_work.tracked))>;

  // Only the context's own threads run what is posted to it, so calling the handler there is
  // what the type-erased post would do in the end.
  template <class Executor, class Handler>
  static WaitHandler post_to(const Executor& io, Handler&& h) {
    return WaitHandler([io, h = std::forward<Handler>(h)](SystemError ec) mutable {
      auto resume = [h = std::move(h), ec]() mutable { std::move(h)(ec); };
      if (auto* batch = WakeBatch::holding(asio::query(io, asio::execution::context))) {
        batch->hold(std::move(resume));
      } else {
        asio::post(io, std::move(resume));
      }
    });
  }

  void push_slot(std::unique_lock<std::mutex>& lk, asio::cancellation_slot slot, WaitHandler h);
  void cancel(std::uint64_t id);

  std::uint64_t next_id_ = 0;
  // A list: unlike a deque it allocates nothing while empty, and most queues (one per task,
  // per stream) stay empty for their whole life.
  std::list<std::pair<std::uint64_t, WaitHandler>> waiters_;
};

}  // namespace detail

// A FIFO mutex that may be held across co_await. lock() waits in arrival order.
class AsyncMutex {
 public:
  struct State : detail::WaiterQueue {
    bool locked = false;  // guarded by mu
  };

  // Owns the lock until destroyed or unlock()ed; movable.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : st_(std::move(o.st_)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        st_ = std::move(o.st_);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    void unlock();
    bool owns_lock() const { return st_ != nullptr; }

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<State> st) : st_(std::move(st)) {}
    std::shared_ptr<State> st_;
  };

  AsyncMutex() : st_(std::make_shared<State>()) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  asio::awaitable<Guard> lock();
  std::optional<Guard> try_lock();

 private:
  std::shared_ptr<State> st_;
};

// A value behind an AsyncMutex: the lock guard gives access to the value.
template <class T>
class AsyncLocked {
 public:
  class Guard {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }
    void unlock() {
      g_.unlock();
      value_ = nullptr;
    }

   private:
    friend class AsyncLocked;
    Guard(AsyncMutex::Guard g, T* v) : g_(std::move(g)), value_(v) {}
    AsyncMutex::Guard g_;
    T* value_;
  };

  AsyncLocked() = default;
  explicit AsyncLocked(T v) : value_(std::move(v)) {}

  asio::awaitable<Guard> lock() {
    auto g = co_await mu_.lock();
    co_return Guard(std::move(g), &value_);
  }

 private:
  AsyncMutex mu_;
  T value_{};
};

// A notification that stores at most one permit: a notify() with nobody waiting releases the
// next wait(); further notify() calls before that add nothing.
class Notify {
  struct State : detail::WaiterQueue {
    bool permit = false;  // guarded by mu
  };

 public:
  Notify() : st_(std::make_shared<State>()) {}
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  // Safe from any thread, including threads outside the runtime.
  void notify();
  asio::awaitable<void> wait();

 private:
  std::shared_ptr<State> st_;
};

// A spawned coroutine with abort() and an awaitable completion. The body runs on a strand of
// its own, or straight on a worker's context (one thread runs it, so it is serialised already). Dropping the handle
// detaches the task; it keeps running.
class Task {
 public:
  struct State;

  Task() = default;

  static Task spawn(const asio::any_io_executor& ex, asio::awaitable<void> body);
  // The same, and `ended` is notified once the body has ended (after finished() turned true):
  // tasks that share one Notify can be waited for until the first of them ends.
  static Task spawn(const asio::any_io_executor& ex, asio::awaitable<void> body, std::shared_ptr<Notify> ended);
  // `fn` returns asio::awaitable<void>; it is kept alive while the body runs.
  template <class F>
  static Task spawn(const asio::any_io_executor& ex, F fn) {
    return spawn(ex, [](F f) -> asio::awaitable<void> { co_await f(); }(std::move(fn)));
  }

  // Requests cancellation; safe from any thread, also after the task has ended.
  void abort() const;
  bool finished() const;
  // Completes once the body has ended, normally, with an exception, or aborted.
  asio::awaitable<void> join() const;
  // Whether the task exists at all (a default-constructed handle has none).
  explicit operator bool() const { return st_ != nullptr; }

 private:
  std::shared_ptr<State> st_;
};

// Whether handlers posted to `ex` never run at the same time: a strand, or a worker's context
// (one thread runs it).
bool runs_serialised(const asio::any_io_executor& ex);
// `ex` when it runs serialised, else a new strand over it.
asio::any_io_executor serial_executor(const asio::any_io_executor& ex);

// Runs `op` where its handlers never run in parallel: on the caller's executor when that is a
// strand already, else on a new strand made from it. Awaitable operators (`||`, `&&`) and
// parallel groups start their branches on the caller's executor; on a multi-threaded one, one
// branch can complete and free the group while another thread still sets up the other branch.
// Every such group runs inside this.
namespace detail {
// co_spawn needs a default-constructible result.
template <class T>
asio::awaitable<std::optional<T>> boxed(asio::awaitable<T> op) {
  T value = co_await std::move(op);
  co_return std::optional<T>(std::move(value));
}
}  // namespace detail

template <class T>
asio::awaitable<T> serialised(asio::awaitable<T> op) {
  auto ex = co_await asio::this_coro::executor;
  if (runs_serialised(ex)) co_return co_await std::move(op);
  auto strand = asio::make_strand(ex);
  if constexpr (std::is_void_v<T>) {
    co_await asio::co_spawn(strand, std::move(op), asio::use_awaitable);
  } else {
    auto r = co_await asio::co_spawn(strand, detail::boxed(std::move(op)), asio::use_awaitable);
    co_return std::move(*r);
  }
}

namespace detail {

// What both() shares between its two branches and the caller: their cancellation, the first
// failure, and the caller's completion, which runs once both branches have ended. Touched only
// where the branches run.
template <class Handler>
struct BothState {
  BothState(Handler h, asio::any_io_executor e) : handler(std::move(h)), ex(std::move(e)) {}
  Handler handler;
  asio::any_io_executor ex;
  asio::cancellation_signal cancel[2];
  bool running[2] = {true, true};
  std::exception_ptr error;

  void emit(asio::cancellation_type type) {
    for (int i = 0; i < 2; ++i)
      if (running[i]) cancel[i].emit(type);
  }
  static void ended(const std::shared_ptr<BothState>& st, int i, std::exception_ptr e) {
    st->running[i] = false;
    if (e && !st->error) {
      st->error = std::move(e);
      if (st->running[1 - i]) st->cancel[1 - i].emit(asio::cancellation_type::terminal);
    }
    if (st->running[1 - i]) return;
    asio::get_associated_cancellation_slot(st->handler).clear();
    asio::post(asio::append(std::move(st->handler), st->error));
  }
};

struct BothInit {
  template <class Handler>
  void operator()(Handler h, asio::awaitable<void> a, asio::awaitable<void> b) const {
    auto ex = serial_executor(asio::get_associated_executor(h));
    auto st = std::make_shared<BothState<Handler>>(std::move(h), ex);
    auto slot = asio::get_associated_cancellation_slot(st->handler);
    if (slot.is_connected()) {
      // Held weakly: the caller's completion, which owns the slot, is inside the state.
      slot.assign([weak = std::weak_ptr<BothState<Handler>>(st)](asio::cancellation_type type) {
        if (auto s = weak.lock()) asio::dispatch(s->ex, [s, type] { s->emit(type); });
      });
    }
    auto a_ended = [st](std::exception_ptr e) { BothState<Handler>::ended(st, 0, std::move(e)); };
    auto b_ended = [st](std::exception_ptr e) { BothState<Handler>::ended(st, 1, std::move(e)); };
    asio::co_spawn(ex, std::move(a), asio::bind_cancellation_slot(st->cancel[0].slot(), std::move(a_ended)));
    asio::co_spawn(ex, std::move(b), asio::bind_cancellation_slot(st->cancel[1].slot(), std::move(b_ended)));
  }
};

}  // namespace detail

// Runs `a` and `b` side by side where their handlers never run in parallel, until both have
// ended: an exception from one cancels the other (terminal) and is rethrown once both ended, and
// a cancellation of the caller reaches both. The same as serialised(a && b), without the frames of
// the operator, the parallel group and serialised itself, which a relay that waits for hours
// would hold all along. The result is an operation to name and then co_await (GCC 12, above).
inline auto both(asio::awaitable<void> a, asio::awaitable<void> b) {
  return asio::async_initiate<decltype(asio::deferred), void(std::exception_ptr)>(detail::BothInit{}, asio::deferred,
                                                                                  std::move(a), std::move(b));
}

// Starts `a` and `b` as both() runs them, for a caller that does not wait for them: `done` is
// called on its associated executor with the first failure (or none) once both have ended. An
// idle pair then holds no frame of the caller's.
template <class Handler>
void start_both(asio::awaitable<void> a, asio::awaitable<void> b, Handler done) {
  detail::BothInit{}(std::move(done), std::move(a), std::move(b));
}

struct TimedOut {};

namespace detail {

// What with_timeout shares between the operation, its timer and the caller: the operation runs as
// a task of its own under a cancellation of ours, and the timer is a plain handler. Touched only
// on `ex`.
template <class T, class Handler>
struct RaceState {
  // What the operation returned; nothing to keep when it returns nothing.
  using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  RaceState(Handler h, asio::any_io_executor e) : handler(std::move(h)), ex(e), timer(e) {}
  Handler handler;
  asio::any_io_executor ex;
  asio::steady_timer timer;
  asio::cancellation_signal cancel;
  std::optional<Stored> value;
  bool running = true;
  bool timed_out = false;

  static asio::awaitable<void> run(std::shared_ptr<RaceState> st, asio::awaitable<T> op) {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(op);
    } else {
      st->value.emplace(co_await std::move(op));
    }
  }
  static void ended(const std::shared_ptr<RaceState>& st, std::exception_ptr e) {
    st->running = false;
    st->timer.cancel();
    asio::get_associated_cancellation_slot(st->handler).clear();
    // Once the limit struck, what the cancelled operation ended with (its cancellation, mostly)
    // is of no interest: the caller hears of the timeout.
    std::expected<T, TimedOut> result = std::unexpected(TimedOut{});
    if (st->timed_out) {
      e = nullptr;
    } else if (!e) {
      if constexpr (std::is_void_v<T>) {
        result = {};
      } else {
        result = std::move(*st->value);
      }
    }
    // Called as the operation's task completes, which Asio itself runs off the initiating call:
    // the caller goes on in this turn, not after everything queued behind it.
    asio::dispatch(asio::append(std::move(st->handler), std::move(e), std::move(result)));
  }
};

template <class T>
struct RaceInit {
  template <class Handler>
  void operator()(Handler h, std::chrono::steady_clock::duration limit, asio::awaitable<T> op) const {
    using State = RaceState<T, Handler>;
    auto ex = serial_executor(asio::get_associated_executor(h));
    auto st = std::make_shared<State>(std::move(h), ex);
    auto slot = asio::get_associated_cancellation_slot(st->handler);
    if (slot.is_connected()) {
      // Held weakly: the caller's completion, which owns the slot, is inside the state.
      slot.assign([weak = std::weak_ptr<State>(st)](asio::cancellation_type type) {
        if (auto s = weak.lock()) {
          asio::dispatch(s->ex, [s, type] {
            if (s->running) s->cancel.emit(type);
          });
        }
      });
    }
    // Started on `ex` (at once when the caller runs there): a timer that strikes at once must not
    // cancel the task while another thread still sets it up.
    asio::dispatch(ex, [st, limit, op = std::move(op)]() mutable {
      st->timer.expires_after(limit);
      st->timer.async_wait(asio::bind_executor(st->ex, [st](SystemError ec) {
        if (ec || !st->running) return;
        st->timed_out = true;
        st->cancel.emit(asio::cancellation_type::terminal);
      }));
      asio::co_spawn(st->ex, State::run(st, std::move(op)),
                     asio::bind_cancellation_slot(st->cancel.slot(),
                                                  [st](std::exception_ptr e) { State::ended(st, std::move(e)); }));
    });
  }
};

}  // namespace detail

// Runs `op` with a time limit. When the limit strikes, `op` is cancelled (terminal) and, once it
// has ended, the result is std::unexpected(TimedOut{}). An exception from `op` before the limit,
// its cancellation by the caller among them, reaches the caller at once. Safe on any executor:
// `op`, the timer and the caller's cancellation meet on one strand, or on the caller's executor
// when that runs serialised already. One task and a plain timer handler: no parallel group, and
// no exception for the timer that loses.
template <class T>
asio::awaitable<std::expected<T, TimedOut>> with_timeout(std::chrono::steady_clock::duration limit,
                                                         asio::awaitable<T> op) {
  auto race = asio::async_initiate<decltype(asio::deferred), void(std::exception_ptr, std::expected<T, TimedOut>)>(
      detail::RaceInit<T>{}, asio::deferred, limit, std::move(op));
  co_return co_await std::move(race);
}

// Sleeps on the current executor; aborting the task ends the sleep.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

}  // namespace masque::core
