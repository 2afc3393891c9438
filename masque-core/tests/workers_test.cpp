// The worker pool with real threads and loopback sockets: one thread per context, a clean end while
// work holds another worker's objects, a socket moving between workers.
#include "masque/core/workers.hpp"

#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "masque/core/async.hpp"
#include "masque/core/socket_move.hpp"
#include "masque/internal/wake.hpp"
#include "masque/testing/io.hpp"

namespace masque::core {
namespace {

using asio::ip::tcp;

// Runs `fn` on `ex` and returns what it returns.
template <class F>
auto on(const asio::any_io_executor& ex, F fn) {
  std::promise<decltype(fn())> p;
  asio::post(ex, [&] { p.set_value(fn()); });
  return p.get_future().get();
}

// Each worker runs its context on one thread of its own; executors of a worker, strands on it
// included, tell which pool they belong to and that they run serialised.
TEST(Workers, EachWorkerRunsItsContextAlone) {
  Workers workers(3);
  std::set<std::thread::id> threads;
  for (std::size_t i = 0; i < workers.size(); ++i) {
    const auto ex = workers.executor(i);
    std::set<std::thread::id> seen;
    for (int n = 0; n < 20; ++n) seen.insert(on(ex, [] { return std::this_thread::get_id(); }));
    EXPECT_EQ(seen.size(), 1u);
    threads.insert(*seen.begin());
    EXPECT_TRUE(on(ex, [&] { return running_on(single_runner_context(ex)); }));
    EXPECT_FALSE(running_on(single_runner_context(ex)));
    EXPECT_EQ(Workers::of(ex), &workers);
    EXPECT_EQ(Workers::of(asio::make_strand(ex)), &workers);
    EXPECT_TRUE(runs_serialised(ex));
  }
  EXPECT_EQ(threads.size(), workers.size());
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);

  // `next` takes every worker in turn.
  std::set<asio::io_context*> turns;
  for (std::size_t i = 0; i < workers.size(); ++i) turns.insert(single_runner_context(workers.next()));
  EXPECT_EQ(turns.size(), workers.size());

  // A context that several threads may run is no worker's.
  testing::IoRuntime shared(2);
  EXPECT_EQ(Workers::of(shared.executor()), nullptr);
  EXPECT_EQ(single_runner_context(shared.executor()), nullptr);
  EXPECT_FALSE(runs_serialised(shared.executor()));
  EXPECT_EQ(spread(shared.executor()), shared.executor());
}

// Wake-ups held by a batch on a worker resume when it runs, in the order they came, before the
// code that ran the batch goes on; a wake-up made by a resumed waiter, and what a batch that never
// ran held, are posted, not lost; off the worker's thread nothing is held.
TEST(Workers, ABatchResumesTheWaitersItHeldWhenItRuns) {
  Workers workers(2);
  const auto ex = workers.executor(0);
  std::vector<std::string> order;
  WakeSignal a(ex), b(ex), c(ex), d(ex);
  auto waiter = [&](WakeSignal& s, std::string name, WakeSignal* then) -> asio::awaitable<void> {
    co_await s.wait();
    order.push_back(name);
    if (then) then->wake();
  };
  std::vector<Task> tasks;
  tasks.push_back(Task::spawn(ex, waiter(a, "a", &c)));
  tasks.push_back(Task::spawn(ex, waiter(b, "b", nullptr)));
  tasks.push_back(Task::spawn(ex, waiter(c, "c", nullptr)));
  tasks.push_back(Task::spawn(ex, waiter(d, "d", nullptr)));
  on(ex, [] { return 0; });  // every waiter waits now

  on(ex, [&] {
    WakeBatch batch(ex);
    b.wake();
    a.wake();
    order.push_back("woken");
    batch.run();
    order.push_back("ran");
    return 0;
  });
  on(ex, [&] {
    WakeBatch never_run(ex);
    d.wake();
    return 0;
  });
  for (auto& t : tasks) testing::run_blocking(ex, t.join(), std::chrono::seconds(5));
  EXPECT_EQ(order, (std::vector<std::string>{"woken", "b", "a", "ran", "c", "d"}));

  bool woke = false;
  WakeSignal e(ex);
  auto t = Task::spawn(ex, [&]() -> asio::awaitable<void> {
    co_await e.wait();
    woke = true;
  });
  on(ex, [] { return 0; });
  {
    WakeBatch elsewhere(ex);
    e.wake();
  }
  testing::run_blocking(ex, t.join(), std::chrono::seconds(5));
  EXPECT_TRUE(woke);
}

// A context marked as run by one thread (the node's) serialises work without a strand, and
// belongs to no pool: nothing spreads from it.
TEST(Workers, AMarkedContextRunsSerialisedOutsideAnyPool) {
  asio::io_context io(1);
  const asio::any_io_executor ex = io.get_executor();
  EXPECT_NE(serial_executor(ex).target<asio::strand<asio::any_io_executor>>(), nullptr);
  mark_single_runner(io);
  mark_single_runner(io);  // twice is once
  EXPECT_EQ(single_runner_context(ex), &io);
  EXPECT_TRUE(runs_serialised(ex));
  EXPECT_EQ(serial_executor(ex), ex);
  EXPECT_EQ(Workers::of(ex), nullptr);
  EXPECT_EQ(spread(ex), ex);
  bool ran_here = false;
  asio::post(ex, [&] { ran_here = running_on(single_runner_context(ex)); });
  io.run();
  EXPECT_TRUE(ran_here);
}

// Whether a context is marked stays its own: one made where a marked one was destroyed is not,
// and past the number of marks looked up without a lock every marked one still answers.
TEST(Workers, AMarkBelongsToItsContextAloneHoweverManyThereAre) {
  for (int i = 0; i < 50; ++i) {
    auto marked = std::make_unique<asio::io_context>(1);
    mark_single_runner(*marked);
    EXPECT_EQ(single_runner_context(marked->get_executor()), marked.get());
    marked.reset();
    // Mostly at the same place: the allocator gives it back.
    auto plain = std::make_unique<asio::io_context>(1);
    EXPECT_EQ(single_runner_context(plain->get_executor()), nullptr);
    EXPECT_FALSE(runs_serialised(plain->get_executor()));
  }
  std::vector<std::unique_ptr<asio::io_context>> many;
  for (int i = 0; i < 300; ++i) {
    many.push_back(std::make_unique<asio::io_context>(1));
    mark_single_runner(*many.back());
  }
  asio::io_context plain(1);
  for (auto& c : many) EXPECT_EQ(single_runner_context(c->get_executor()), c.get());
  EXPECT_EQ(single_runner_context(plain.get_executor()), nullptr);
}

// A coroutine left waiting on one worker may own a socket and a wake-up signal of another; the
// pool's end destroys both while their own context still exists.
TEST(Workers, EndDropsWorkThatHoldsObjectsOfAnotherWorker) {
  auto workers = std::make_unique<Workers>(2);
  std::promise<void> waiting;
  auto body = [](asio::any_io_executor other, std::promise<void>& waiting) -> asio::awaitable<void> {
    tcp::socket sock(other, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
    waiting.set_value();
    co_await forever.async_wait(asio::use_awaitable);
  };
  asio::co_spawn(workers->executor(0), body(workers->executor(1), waiting), asio::detached);
  waiting.get_future().wait();
  workers.reset();  // under ASan a use after free, should a context go before the waiter
}

// A connected socket moves to another worker and goes on carrying bytes there; one already
// there comes back as it was.
TEST(Workers, ConnectedSocketMovesToAnotherWorker) {
  if (!sockets_can_move()) GTEST_SKIP() << "sockets cannot move between contexts on this system";
  Workers workers(2);
  tcp::acceptor acceptor(workers.executor(0), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(workers.executor(0));
  client.connect(acceptor.local_endpoint());
  tcp::socket served = acceptor.accept();
  const auto fd = served.native_handle();

  auto same = move_socket(std::move(served), workers.executor(0));
  EXPECT_EQ(same.native_handle(), fd);
  auto moved = move_socket(std::move(same), workers.executor(1));
  ASSERT_TRUE(moved.is_open());
  EXPECT_EQ(single_runner_context(moved.get_executor()), &workers.context(1));

  auto echo = [](tcp::socket& s) -> asio::awaitable<std::size_t> {
    std::array<char, 5> buf;
    co_await asio::async_read(s, asio::buffer(buf), asio::use_awaitable);
    co_return co_await asio::async_write(s, asio::buffer(buf), asio::use_awaitable);
  };
  asio::write(client, asio::buffer(std::string_view("hello")));
  EXPECT_EQ(testing::run_blocking(workers.executor(1), echo(moved)), 5u);
  std::array<char, 5> back;
  asio::read(client, asio::buffer(back));
  EXPECT_EQ(std::string_view(back.data(), back.size()), "hello");
}

}  // namespace
}  // namespace masque::core
