// AsyncMutex, Notify, Task, with_timeout and both on a four-thread io_context: FIFO hand-over, aborts
// while waiting or sleeping, and time-outs raced against completion.
#include "masque/core/async.hpp"

#include <atomic>
#include <stdexcept>
#include <string>
#include <future>
#include <vector>

#include <gtest/gtest.h>

#include "masque/testing/io.hpp"

namespace masque::core {
namespace {

using namespace std::chrono_literals;
using testing::IoRuntime;

class AsyncTest : public ::testing::Test {
 protected:
  // Returns once everything posted to `serial` before has run: a task spawned there has then
  // reached its first suspension.
  void settle(const asio::strand<asio::any_io_executor>& serial) {
    rt.run(asio::co_spawn(
        serial, []() -> asio::awaitable<void> { co_return; }, asio::use_awaitable));
  }

  IoRuntime rt{4};
};

TEST_F(AsyncTest, MutexIsFifoAndExclusiveAcrossSuspension) {
  AsyncMutex mu;
  std::atomic<int> inside{0};
  std::vector<int> order;
  std::mutex order_mu;
  auto holder = rt.run([&]() -> asio::awaitable<AsyncMutex::Guard> { co_return co_await mu.lock(); }());
  // One shared strand under all tasks: they start, and queue on the mutex, in spawn order.
  auto serial = asio::make_strand(rt.executor());
  std::vector<Task> tasks;
  for (int i = 0; i < 8; ++i) {
    tasks.push_back(Task::spawn(serial, [&, i]() -> asio::awaitable<void> {
      auto g = co_await mu.lock();
      EXPECT_EQ(inside.fetch_add(1), 0);
      {
        std::lock_guard lk(order_mu);
        order.push_back(i);
      }
      co_await sleep_for(1ms);  // held across a suspension
      inside.fetch_sub(1);
    }));
  }
  holder.unlock();
  for (auto& t : tasks) rt.run(t.join());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST_F(AsyncTest, AbortWhileWaitingOnMutexLeavesItUsable) {
  AsyncMutex mu;
  auto holder = rt.run([&]() -> asio::awaitable<AsyncMutex::Guard> { co_return co_await mu.lock(); }());
  std::atomic<bool> got{false};
  // Both queue on the mutex, in this order, before the abort.
  auto serial = asio::make_strand(rt.executor());
  auto waiter = Task::spawn(serial, [&]() -> asio::awaitable<void> {
    auto g = co_await mu.lock();
    got = true;
  });
  auto behind = Task::spawn(serial, [&]() -> asio::awaitable<void> { auto g = co_await mu.lock(); });
  settle(serial);
  waiter.abort();
  rt.run(waiter.join());
  EXPECT_FALSE(got);
  holder.unlock();
  // The aborted waiter must not have swallowed the hand-over.
  rt.run(behind.join(), 5s);
  EXPECT_TRUE(mu.try_lock().has_value());
}

TEST_F(AsyncTest, AbortWhileSleepingEndsTheTask) {
  std::atomic<bool> woke{false};
  auto serial = asio::make_strand(rt.executor());
  auto t = Task::spawn(serial, [&]() -> asio::awaitable<void> {
    co_await sleep_for(1h);
    woke = true;
  });
  settle(serial);
  EXPECT_FALSE(t.finished());
  t.abort();
  rt.run(t.join(), 5s);
  EXPECT_TRUE(t.finished());
  EXPECT_FALSE(woke);
}

TEST_F(AsyncTest, AbortBeforeStartAndAfterEndAreHarmless) {
  std::atomic<bool> ran{false};
  auto t = Task::spawn(rt.executor(), [&]() -> asio::awaitable<void> {
    ran = true;
    co_return;
  });
  rt.run(t.join());
  t.abort();
  EXPECT_TRUE(ran);
  Task none;
  none.abort();
  rt.run(none.join());
}

// Two tasks tell one Notify when they end: the waiter wakes at the first end, and by then that
// task already counts as finished (the relay picks the other one by it).
TEST_F(AsyncTest, TasksSharingAnEndNotifyWakeTheWaiterAtTheFirstEnd) {
  for (const bool first_ends_first : {true, false}) {
    auto ended = std::make_shared<Notify>();
    auto serial = asio::make_strand(rt.executor());
    const std::chrono::milliseconds quick = 1ms, slow = 1h;
    auto a = Task::spawn(serial, sleep_for(first_ends_first ? quick : slow), ended);
    auto b = Task::spawn(serial, sleep_for(first_ends_first ? slow : quick), ended);
    rt.run(ended->wait(), 5s);
    const Task& done = first_ends_first ? a : b;
    const Task& running = first_ends_first ? b : a;
    EXPECT_TRUE(done.finished());
    EXPECT_FALSE(running.finished());
    running.abort();
    rt.run(running.join(), 5s);
    // The aborted one tells too.
    rt.run(ended->wait(), 5s);
  }
}

TEST_F(AsyncTest, NotifyStoresOnePermit) {
  Notify n;
  n.notify();
  n.notify();  // collapses into the stored permit
  rt.run(n.wait(), 5s);
  auto r = rt.run(with_timeout(50ms, n.wait()));
  EXPECT_FALSE(r.has_value()) << "a second wait must not find a second permit";

  std::atomic<int> woken{0};
  auto serial = asio::make_strand(rt.executor());
  auto t = Task::spawn(serial, [&]() -> asio::awaitable<void> {
    co_await n.wait();
    woken++;
  });
  settle(serial);
  EXPECT_EQ(woken, 0);
  n.notify();  // from a thread outside the runtime
  rt.run(t.join(), 5s);
  EXPECT_EQ(woken, 1);
}

TEST_F(AsyncTest, WithTimeoutReturnsValueOrTimedOut) {
  auto fast = rt.run(with_timeout(1s, []() -> asio::awaitable<int> { co_return 7; }()));
  ASSERT_TRUE(fast.has_value());
  EXPECT_EQ(*fast, 7);

  const auto start = std::chrono::steady_clock::now();
  auto slow = rt.run(with_timeout(30ms, []() -> asio::awaitable<int> {
    co_await sleep_for(1h);
    co_return 1;
  }()));
  EXPECT_FALSE(slow.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  // A timeout around a mutex wait gives the waiter up cleanly.
  AsyncMutex mu;
  auto g = mu.try_lock();
  auto r = rt.run(with_timeout(30ms, [&]() -> asio::awaitable<void> { co_await mu.lock(); }()));
  EXPECT_FALSE(r.has_value());
  g->unlock();
  EXPECT_TRUE(mu.try_lock().has_value());
}

// An operation that ends at about the moment its limit strikes, raced many times over on the
// plain multi-threaded executor: either side may win, and the group's state must survive the
// other side being set up on another thread (ASan and TSan watch this one).
TEST_F(AsyncTest, WithTimeoutSurvivesRacesOnAMultiThreadedExecutor) {
  constexpr int LOOPS = 16;
  constexpr int ROUNDS = 100000 / LOOPS;
  std::atomic<int> done{0}, timed_out{0};
  auto loop = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < ROUNDS; ++i) {
      const auto limit = std::chrono::microseconds(i % 3);
      auto op = [limit]() -> asio::awaitable<int> {
        co_await sleep_for(limit);
        co_return 1;
      };
      auto r = co_await with_timeout(limit, op());
      if (!r) timed_out++;
      done++;
    }
  };
  std::vector<std::future<void>> loops;
  for (int i = 0; i < LOOPS; ++i) {
    // Straight onto the io_context, like a coroutine of the desktop's supervisor.
    loops.push_back(asio::co_spawn(rt.ctx(), loop(), asio::use_future));
  }
  for (auto& f : loops) f.get();
  EXPECT_EQ(done, LOOPS * ROUNDS);
  EXPECT_GT(timed_out, 0);
}

// A branch of both() that sleeps for `d` and counts how it ended.
struct BranchLog {
  std::atomic<int> finished{0}, unwound{0};
  asio::awaitable<void> sleep(std::chrono::milliseconds d) {
    struct Unwind {
      BranchLog& log;
      bool done = false;
      ~Unwind() { (done ? log.finished : log.unwound)++; }
    } unwind{*this};
    co_await sleep_for(d);
    unwind.done = true;
  }
  asio::awaitable<void> fail_after(std::chrono::milliseconds d) {
    co_await sleep_for(d);
    throw std::runtime_error("branch failed");
  }
};

TEST_F(AsyncTest, BothEndsOnceBothBranchesHaveEnded) {
  BranchLog log;
  auto body = [&]() -> asio::awaitable<void> {
    auto op = both(log.sleep(1ms), log.sleep(30ms));
    co_await std::move(op);
    EXPECT_EQ(log.finished, 2);
  };
  rt.run(asio::co_spawn(asio::make_strand(rt.executor()), body(), asio::use_awaitable), 5s);
  EXPECT_EQ(log.finished, 2);
}

TEST_F(AsyncTest, BothCancelsTheOtherBranchAndRethrowsTheFirstFailure) {
  // Either side fails; the other would sleep for an hour.
  for (const bool first_fails : {true, false}) {
    BranchLog log;
    std::string what;
    auto body = [&]() -> asio::awaitable<void> {
      auto op = first_fails ? both(log.fail_after(1ms), log.sleep(1h)) : both(log.sleep(1h), log.fail_after(1ms));
      try {
        co_await std::move(op);
      } catch (const std::runtime_error& e) {
        what = e.what();
      }
      EXPECT_EQ(log.unwound, 1) << "both() returned before the cancelled branch had ended";
    };
    rt.run(asio::co_spawn(asio::make_strand(rt.executor()), body(), asio::use_awaitable), 5s);
    EXPECT_EQ(what, "branch failed");
    EXPECT_EQ(log.finished, 0);
  }
}

TEST_F(AsyncTest, StartBothCallsItsCompletionOnceBothBranchesHaveEnded) {
  BranchLog log;
  std::promise<std::exception_ptr> outcome;
  auto serial = asio::make_strand(rt.executor());
  auto done = asio::bind_executor(serial, [&](std::exception_ptr e) {
    EXPECT_EQ(log.unwound, 1) << "completion before the cancelled branch had ended";
    outcome.set_value(e);
  });
  asio::post(serial, [&] { start_both(log.sleep(1h), log.fail_after(1ms), std::move(done)); });
  auto f = outcome.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  const auto e = f.get();
  ASSERT_TRUE(e);
  EXPECT_THROW(std::rethrow_exception(e), std::runtime_error);
  EXPECT_EQ(log.finished, 0);
}

TEST_F(AsyncTest, AbortingTheCallerOfBothEndsBothBranches) {
  BranchLog log;
  auto serial = asio::make_strand(rt.executor());
  auto t = Task::spawn(serial, [&]() -> asio::awaitable<void> {
    auto op = both(log.sleep(1h), log.sleep(1h));
    co_await std::move(op);
  });
  settle(serial);
  t.abort();
  rt.run(t.join(), 5s);
  EXPECT_EQ(log.unwound, 2);
  EXPECT_EQ(log.finished, 0);
}

// Before its limit, with_timeout passes on at once whatever ends the operation: its own failure,
// and the abort of the task that waits in it, which ends the operation too.
TEST_F(AsyncTest, WithTimeoutPassesOnAFailureOrAnAbortBeforeTheLimit) {
  BranchLog log;
  auto failed = rt.run(
      [&]() -> asio::awaitable<std::string> {
        try {
          co_await with_timeout(1h, log.fail_after(0ms));
          co_return "no failure";
        } catch (const std::runtime_error& e) {
          co_return e.what();
        }
      }(),
      5s);
  EXPECT_EQ(failed, "branch failed");

  auto serial = asio::make_strand(rt.executor());
  auto t = Task::spawn(serial, [&]() -> asio::awaitable<void> { co_await with_timeout(1h, log.sleep(1h)); });
  settle(serial);
  settle(serial);
  t.abort();
  rt.run(t.join(), 5s);
  EXPECT_EQ(log.unwound, 1);
  EXPECT_EQ(log.finished, 0);
}

// Called straight on the multi-threaded io_context, both() must still keep its branches off each
// other's threads: they share a counter without a lock (ASan and TSan watch this one).
TEST_F(AsyncTest, BothOnAMultiThreadedExecutorRunsItsBranchesSerialised) {
  constexpr int LOOPS = 8;
  constexpr int ROUNDS = 2000;
  std::atomic<int> overlaps{0}, done{0};
  auto loop = [&]() -> asio::awaitable<void> {
    int inside = 0;
    auto branch = [&](int i) -> asio::awaitable<void> {
      for (int k = 0; k < 3; ++k) {
        if (inside++ != 0) overlaps++;
        inside--;
        co_await sleep_for(std::chrono::microseconds(i % 2));
      }
    };
    for (int i = 0; i < ROUNDS; ++i) {
      auto op = both(branch(i), branch(i + 1));
      co_await std::move(op);
      done++;
    }
  };
  std::vector<std::future<void>> loops;
  for (int i = 0; i < LOOPS; ++i) loops.push_back(asio::co_spawn(rt.ctx(), loop(), asio::use_future));
  for (auto& f : loops) f.get();
  EXPECT_EQ(done, LOOPS * ROUNDS);
  EXPECT_EQ(overlaps, 0);
}

}  // namespace
}  // namespace masque::core
