// The worker pool: each context carries a mark that tells its pool, gets its reactor before
// descriptors can run short, and drops its queue before any context is destroyed.
#include "masque/core/workers.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <optional>

#include "platform/cpu_count.hpp"

namespace masque::core {

namespace {

// The marked contexts, for single_runner_context without the service registry's lock: every
// executor that a task, a relay or a stream takes on asks it, several times a connection. A
// context leaves when its mark is destroyed, within the context's own destruction, so a later
// context at the same address is never taken for it. Should more be marked at once than it
// holds, the registry answers for the rest.
class MarkTable {
 public:
  void enter(const asio::execution_context* ctx) {
    for (auto& slot : slots_) {
      const asio::execution_context* empty = nullptr;
      if (slot.compare_exchange_strong(empty, ctx, std::memory_order_acq_rel)) {
        const auto at = static_cast<std::size_t>(&slot - slots_.data()) + 1;
        std::size_t seen = used_.load(std::memory_order_relaxed);
        while (seen < at && !used_.compare_exchange_weak(seen, at, std::memory_order_release)) {
        }
        return;
      }
    }
    overflowed_.store(true, std::memory_order_release);
  }
  void leave(const asio::execution_context* ctx) {
    for (auto& slot : slots_) {
      const asio::execution_context* here = ctx;
      slot.compare_exchange_strong(here, nullptr, std::memory_order_acq_rel);
    }
  }
  // Whether `ctx` is marked; std::nullopt when only the registry can tell.
  std::optional<bool> find(const asio::execution_context* ctx) const {
    const std::size_t used = used_.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < used; ++i) {
      if (slots_[i].load(std::memory_order_acquire) == ctx) return true;
    }
    if (overflowed_.load(std::memory_order_acquire)) return std::nullopt;
    return false;
  }

 private:
  std::array<std::atomic<const asio::execution_context*>, 256> slots_{};
  // Slots below this have been used.
  std::atomic<std::size_t> used_{0};
  std::atomic<bool> overflowed_{false};
};

MarkTable& mark_table() {
  static MarkTable table;
  return table;
}

// Marks a worker's context, so that an executor tells which pool, if any, runs it.
class WorkerMark final : public asio::execution_context::service {
 public:
  using key_type = WorkerMark;
  static inline asio::execution_context::id id;

  WorkerMark(asio::execution_context& ctx, Workers* pool) : asio::execution_context::service(ctx), pool_(pool) {
    mark_table().enter(&ctx);
  }
  // Only for use_service, which is never asked for a mark that has_service did not find.
  explicit WorkerMark(asio::execution_context& ctx) : WorkerMark(ctx, nullptr) {}
  ~WorkerMark() override { mark_table().leave(&context()); }
  Workers* pool() const { return pool_; }

 private:
  void shutdown() override {}
  Workers* pool_;
};

asio::execution_context& context_of(const asio::any_io_executor& ex) {
  return asio::query(ex, asio::execution::context);
}

}  // namespace

// A context that lets its owner shut it down before destroying it (see ~Workers).
struct Workers::Context : asio::io_context {
  // One thread runs it: Asio then keeps handlers posted from that thread on a private queue.
  Context() : asio::io_context(1) {}
  void shut_down() { shutdown(); }
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(*this);
};

Workers::Workers(std::size_t count) {
  count = std::max<std::size_t>(count, 1);
  for (std::size_t i = 0; i < count; ++i) {
    auto ctx = std::make_unique<Context>();
    asio::make_service<WorkerMark>(*ctx, this);
    // The socket and timer services, and the reactor under them (an epoll descriptor and an
    // eventfd), are made with the first socket or timer of a context. Made now, while
    // descriptors are still to be had, rather than with the first connection a worker gets
    // when the process has run out (which would throw out of the accept loop).
    asio::steady_timer timer(*ctx);
    asio::ip::tcp::socket tcp(*ctx);
    asio::ip::udp::socket udp(*ctx);
    contexts_.push_back(std::move(ctx));
  }
  try {
    for (auto& ctx : contexts_) threads_.emplace_back([c = ctx.get()] { c->run(); });
  } catch (...) {
    stop();
    throw;
  }
}

Workers::~Workers() {
  stop();
  // A handler still queued on one context may own objects of another (a relay on its home
  // holds a socket accepted elsewhere; a waiter's resumption is posted to its own worker).
  // Every context drops its queue before any is destroyed, and again for what the first
  // round posted across.
  for (int round = 0; round < 3; ++round) {
    for (auto& ctx : contexts_) ctx->shut_down();
  }
  while (!contexts_.empty()) contexts_.pop_back();
}

std::size_t Workers::logical_processors() {
  if (const auto n = platform::usable_cpus()) return n;
  return std::max(1u, std::thread::hardware_concurrency());
}

asio::io_context& Workers::context(std::size_t i) { return *contexts_[i]; }

asio::any_io_executor Workers::executor(std::size_t i) { return contexts_[i]->get_executor(); }

asio::any_io_executor Workers::next() {
  return executor(next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size());
}

void Workers::stop() {
  for (auto& ctx : contexts_) {
    ctx->guard.reset();
    ctx->stop();
  }
  for (auto& t : threads_) t.join();
  threads_.clear();
}

Workers* Workers::of(const asio::any_io_executor& ex) {
  if (!ex) return nullptr;
  auto& ctx = context_of(ex);
  if (!asio::has_service<WorkerMark>(ctx)) return nullptr;
  return asio::use_service<WorkerMark>(ctx).pool();
}

asio::any_io_executor spread(const asio::any_io_executor& ex) {
  if (auto* pool = Workers::of(ex)) return pool->next();
  return ex;
}

asio::io_context* single_runner_context(const asio::any_io_executor& ex) {
  if (!ex) return nullptr;
  auto& ctx = context_of(ex);
  const auto marked = mark_table().find(&ctx);
  if (marked ? !*marked : !asio::has_service<WorkerMark>(ctx)) return nullptr;
  // Only a worker's context, or one marked as run by one thread, carries the mark.
  return static_cast<asio::io_context*>(&ctx);
}

void mark_single_runner(asio::io_context& ctx) {
  if (!asio::has_service<WorkerMark>(ctx)) asio::make_service<WorkerMark>(ctx, nullptr);
}

}  // namespace masque::core
