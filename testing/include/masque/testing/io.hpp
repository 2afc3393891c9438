#pragma once
// Test fixture pieces: a multi-threaded io_context, running a coroutine to completion, and
// capturing log lines.

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "masque/core/asio.hpp"
#include "masque/core/log.hpp"

namespace masque::testing {

// Owns an io_context run by `threads` worker threads, like the program's runtime.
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

  // Runs the coroutine on the runtime and blocks until it ends. Fails the test (and throws)
  // when it takes longer than `limit`.
  template <class T>
  T run(asio::awaitable<T> aw, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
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
    asio::co_spawn(ctx_, body(std::move(aw), promise), asio::detached);
    if (fut.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "coroutine did not finish within " << limit.count() << " ms";
      throw std::runtime_error("coroutine timed out");
    }
    return fut.get();
  }

 private:
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> workers_;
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

// Captures every log line while alive, with the filter opened to `directives`.
class LogCapture {
 public:
  explicit LogCapture(std::string_view directives = "trace")
      : sink_(std::make_shared<core::log::CaptureSink>()) {
    core::log::set_filter(directives);
    core::log::add_sink(sink_);
  }
  ~LogCapture() {
    core::log::remove_sink(sink_);
    core::log::set_filter("info");
  }
  core::log::CaptureSink& operator*() { return *sink_; }
  core::log::CaptureSink* operator->() { return sink_.get(); }

 private:
  std::shared_ptr<core::log::CaptureSink> sink_;
};

}  // namespace masque::testing
