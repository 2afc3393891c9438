// AsyncMutex, Notify and Task on one FIFO waiter queue: an unlock hands the mutex straight to the
// next waiter, and an abort is a terminal cancellation posted to the task's strand.
#include "masque/core/async.hpp"

#include "masque/core/log.hpp"
#include "masque/core/workers.hpp"

namespace masque::core {

WakeBatch::WakeBatch(const asio::any_io_executor& ex) {
  // Held wake-ups run on this thread: only where this thread alone runs the context.
  auto* ctx = single_runner_context(ex);
  if (ctx == nullptr || !running_on(ctx)) return;
  ctx_ = ctx;
  outer_ = std::exchange(detail::open_wake_batch, this);
  open_ = true;
}

WakeBatch::~WakeBatch() {
  close();
  // Left over when run() was never reached (the codec call threw): resumed in a later turn.
  for (auto& h : held_) asio::post(ctx_->get_executor(), [h = std::move(h)] { h->call(); });
}

void WakeBatch::close() {
  if (!std::exchange(open_, false)) return;
  detail::open_wake_batch = outer_;
}

void WakeBatch::run() {
  close();
  auto held = std::move(held_);
  held_.clear();
  for (auto& h : held) h->call();
}

namespace detail {

void WaiterQueue::push_slot(std::unique_lock<std::mutex>& lk, asio::cancellation_slot slot, WaitHandler h) {
  const auto id = ++next_id_;
  if (slot.is_connected()) {
    // The queue may be gone by the time the task is aborted: hold it weakly.
    slot.assign([weak = weak_from_this(), id](asio::cancellation_type) {
      if (auto self = weak.lock()) self->cancel(id);
    });
  }
  waiters_.emplace_back(id, std::move(h));
  lk.unlock();
}

std::optional<WaitHandler> WaiterQueue::pop_front() {
  if (waiters_.empty()) return std::nullopt;
  auto h = std::move(waiters_.front().second);
  waiters_.pop_front();
  return h;
}

void WaiterQueue::cancel(std::uint64_t id) {
  std::unique_lock lk(mu);
  for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
    if (it->first == id) {
      auto h = std::move(it->second);
      waiters_.erase(it);
      lk.unlock();
      complete(std::move(h), asio::error::operation_aborted);
      return;
    }
  }
}

}  // namespace detail

namespace {

// Suspends until `ready` (checked and updated under the queue's lock) lets the caller through,
// either at once or when a later grant completes it in FIFO order.
template <class State, class Ready>
asio::awaitable<void> wait_until(std::shared_ptr<State> st, Ready ready) {
  auto init = [st = std::move(st), ready = std::move(ready)](auto h) mutable {
    std::unique_lock lk(st->mu);
    if (ready(*st)) {
      lk.unlock();
      detail::WaiterQueue::complete(detail::WaiterQueue::wrap(std::move(h)), {});
      return;
    }
    st->push(lk, std::move(h));
  };
  return detail::WaiterQueue::suspend(std::move(init));
}

}  // namespace

void AsyncMutex::Guard::unlock() {
  if (!st_) return;
  auto st = std::move(st_);
  std::unique_lock lk(st->mu);
  if (auto next = st->pop_front()) {
    // Ownership passes straight to the next waiter; `locked` stays set.
    lk.unlock();
    detail::WaiterQueue::complete(std::move(*next), {});
  } else {
    st->locked = false;
  }
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lk(st_->mu);
  if (st_->locked) return std::nullopt;
  st_->locked = true;
  return Guard(st_);
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  if (auto g = try_lock()) co_return std::move(*g);
  co_await wait_until(st_, [](State& s) { return !std::exchange(s.locked, true); });
  co_return Guard(st_);
}

void Notify::notify() {
  std::unique_lock lk(st_->mu);
  if (auto w = st_->pop_front()) {
    lk.unlock();
    detail::WaiterQueue::complete(std::move(*w), {});
  } else {
    st_->permit = true;
  }
}

asio::awaitable<void> Notify::wait() {
  return wait_until(st_, [](State& s) { return std::exchange(s.permit, false); });
}

struct Task::State : detail::WaiterQueue {
  explicit State(asio::any_io_executor s) : strand(std::move(s)) {}
  // Where the body runs: a strand, or a worker's context, which one thread runs.
  asio::any_io_executor strand;
  // Only touched on the strand.
  asio::cancellation_signal signal;
  bool abort_requested = false;  // guarded by mu
  bool done = false;             // guarded by mu
};

namespace {

asio::awaitable<void> run_unless_aborted(std::shared_ptr<Task::State> st, asio::awaitable<void> body);

}  // namespace

Task Task::spawn(const asio::any_io_executor& ex, asio::awaitable<void> body) {
  return spawn(ex, std::move(body), nullptr);
}

Task Task::spawn(const asio::any_io_executor& ex, asio::awaitable<void> body, std::shared_ptr<Notify> ended) {
  Task t;
  t.st_ = std::make_shared<State>(serial_executor(ex));
  auto on_done = [st = t.st_, ended = std::move(ended)](std::exception_ptr e) {
    // Bodies report failures as values; an exception here is a fault that would otherwise end
    // a task (an accept loop, a relay) without a trace.
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const boost::system::system_error& ex) {
        // An aborted wait is how an abort reaches the body.
        if (ex.code() != asio::error::operation_aborted) {
          log::get("masque_core::task").error("a task ended with an exception: {}", ex.what());
        }
      } catch (const std::exception& ex) {
        log::get("masque_core::task").error("a task ended with an exception: {}", ex.what());
      } catch (...) {
        log::get("masque_core::task").error("a task ended with an exception");
      }
    }
    std::unique_lock lk(st->mu);
    st->done = true;
    std::deque<detail::WaitHandler> joiners;
    while (auto h = st->pop_front()) joiners.push_back(std::move(*h));
    lk.unlock();
    for (auto& h : joiners) detail::WaiterQueue::complete(std::move(h), {});
    if (ended) ended->notify();
  };
  asio::co_spawn(t.st_->strand, run_unless_aborted(t.st_, std::move(body)),
                 asio::bind_cancellation_slot(t.st_->signal.slot(), std::move(on_done)));
  return t;
}

namespace {

asio::awaitable<void> run_unless_aborted(std::shared_ptr<Task::State> st, asio::awaitable<void> body) {
  {
    std::lock_guard lk(st->mu);
    if (st->abort_requested) co_return;
  }
  co_await std::move(body);
}

}  // namespace

void Task::abort() const {
  if (!st_) return;
  {
    std::lock_guard lk(st_->mu);
    if (st_->done) return;
    st_->abort_requested = true;
  }
  asio::post(st_->strand, [st = st_] { st->signal.emit(asio::cancellation_type::terminal); });
}

bool Task::finished() const {
  if (!st_) return true;
  std::lock_guard lk(st_->mu);
  return st_->done;
}

asio::awaitable<void> Task::join() const {
  if (!st_) return []() -> asio::awaitable<void> { co_return; }();
  return wait_until(st_, [](State& s) { return s.done; });
}

bool runs_serialised(const asio::any_io_executor& ex) {
  return ex.target<asio::strand<asio::any_io_executor>>() != nullptr ||
         ex.target<asio::strand<asio::io_context::executor_type>>() != nullptr || single_runner_context(ex) != nullptr;
}

asio::any_io_executor serial_executor(const asio::any_io_executor& ex) {
  if (runs_serialised(ex)) return ex;
  return asio::make_strand(ex);
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

}  // namespace masque::core
