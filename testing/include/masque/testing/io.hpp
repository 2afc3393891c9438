#pragma once
// Test fixture pieces: the runtimes (one io_context shared by several threads, and the
// program's workers), running a coroutine to completion, and capturing log lines.

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "masque/core/asio.hpp"
#include "masque/core/async.hpp"
#include "masque/core/log.hpp"
#include "masque/core/workers.hpp"
#include "masque/testing/log_capture.hpp"

namespace masque::testing {

// wait_until for coroutines: polls `cond` on the caller's executor until it holds or `limit` passes.
inline asio::awaitable<bool> poll_until(std::function<bool()> cond,
                                        std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (cond()) co_return true;
    if (std::chrono::steady_clock::now() >= end) co_return false;
    co_await core::sleep_for(std::chrono::milliseconds(10));
  }
}

// Runs the coroutine on `ex` and blocks until it ends. Fails the test (and throws) when it takes
// longer than `limit`.
template <class T>
T run_blocking(const asio::any_io_executor& ex, asio::awaitable<T> aw,
               std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  auto promise = std::make_shared<std::promise<T>>();
  auto fut = promise->get_future();
  // The result travels through the promise, so T need not be default-constructible.
  auto body = [](asio::awaitable<T> aw, std::shared_ptr<std::promise<T>> p) -> asio::awaitable<void> {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(aw);
        p->set_value();
      } else {
        p->set_value(co_await std::move(aw));
      }
    } catch (...) {
      p->set_exception(std::current_exception());
    }
  };
  asio::co_spawn(ex, body(std::move(aw), promise), asio::detached);
  if (fut.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "coroutine did not finish within " << limit.count() << " ms";
    throw std::runtime_error("coroutine timed out");
  }
  return fut.get();
}

// Owns one io_context run by `threads` threads: every handler may run on any of them, which
// exercises the strands and the hand-offs between threads.
class IoRuntime {
 public:
  explicit IoRuntime(unsigned threads = 2) : guard_(asio::make_work_guard(ctx_)) {
    for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { ctx_.run(); });
  }
  ~IoRuntime() {
    guard_.reset();
    ctx_.stop();
    for (auto& t : workers_) t.join();
  }
  asio::io_context& ctx() { return ctx_; }
  asio::any_io_executor executor() { return ctx_.get_executor(); }

  template <class T>
  T run(asio::awaitable<T> aw, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    return run_blocking(executor(), std::move(aw), limit);
  }

 private:
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> workers_;
};

// The program's runtime: `workers` threads, each running an io_context of its own.
class WorkerRuntime {
 public:
  explicit WorkerRuntime(unsigned workers = 2) : workers_(workers) {}
  core::Workers& workers() { return workers_; }
  // The first worker's.
  asio::any_io_executor executor() { return workers_.executor(0); }

  template <class T>
  T run(asio::awaitable<T> aw, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    return run_blocking(executor(), std::move(aw), limit);
  }

 private:
  core::Workers workers_;
};

// Runs `fn` on `ex` and waits for it: objects the runtime's tasks are using (an acceptor with a
// pending accept) may only be touched there.
template <class F>
void run_on(const asio::any_io_executor& ex, F fn) {
  std::promise<void> done;
  asio::post(ex, [&] {
    fn();
    done.set_value();
  });
  done.get_future().wait();
}

}  // namespace masque::testing
