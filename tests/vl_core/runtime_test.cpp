// The program's run time: one io_context per worker thread, tasks that stay
// on their worker, connections dealt out by load, and an end that drops
// tasks waiting on each other's workers.
#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "vl_core/async/queue.h"
#include "vl_core/async/runtime.h"
#include "vl_core/async/signal.h"
#include "vl_core/async/task.h"
#include "vl_core/async/timeout.h"

using namespace std::chrono_literals;
using asio::awaitable;
namespace va = vl_core::async;

namespace {

template <typename T>
T run_on(const asio::any_io_executor& ex, awaitable<T> a) {
  std::promise<T> p;
  auto f = p.get_future();
  va::spawn(ex, [](awaitable<T> a, std::promise<T>& p) -> awaitable<void> { p.set_value(co_await std::move(a)); }(
                    std::move(a), p));
  return f.get();
}

std::thread::id here() { return std::this_thread::get_id(); }

// A task, the tasks it starts and its timers all run on the thread of the
// worker it was started on; the workers it is dealt are different threads.
TEST(Runtime, TasksStayOnTheirWorker) {
  va::Runtime rt(3);
  EXPECT_EQ(rt.threads(), 3u);
  std::vector<std::thread::id> owners;
  for (int w = 0; w < 3; ++w) {
    auto ex = rt.executor();
    EXPECT_TRUE(va::is_worker(ex));
    auto seen = run_on(ex, []() -> awaitable<std::vector<std::thread::id>> {
      auto ex = co_await asio::this_coro::executor;
      std::vector<std::thread::id> ids{here()};
      va::Queue<std::thread::id> child(ex, 4);
      for (int i = 0; i < 3; ++i)
        va::spawn(ex, [](va::Queue<std::thread::id> q) -> awaitable<void> {
          asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
          co_await t.async_wait(asio::use_awaitable);
          q.try_send(here());
        }(child));
      for (int i = 0; i < 3; ++i) ids.push_back(**co_await va::with_timeout(5s, child.receive()));
      ids.push_back(here());
      co_return ids;
    }());
    for (auto id : seen) EXPECT_EQ(id, seen.front());
    owners.push_back(seen.front());
  }
  EXPECT_NE(owners[0], owners[1]);
  EXPECT_NE(owners[1], owners[2]);
  EXPECT_NE(owners[0], owners[2]);
}

// Connections counted on a worker steer new ones elsewhere; on a tie the
// asking worker keeps them.
TEST(Runtime, LeastLoadedPrefersTheAskingWorkerOnATie) {
  va::Runtime rt(3);
  const auto a = rt.executor(), b = rt.executor(), c = rt.executor();
  auto ctx = [](const asio::any_io_executor& ex) { return &asio::query(ex, asio::execution::context); };
  EXPECT_EQ(ctx(va::least_loaded(a)), ctx(a));
  auto on_a = va::count_connection(a);
  const auto moved = va::least_loaded(a);
  EXPECT_NE(ctx(moved), ctx(a));
  auto on_b = va::count_connection(b), on_c = va::count_connection(c);
  EXPECT_EQ(ctx(va::least_loaded(b)), ctx(b)) << "every worker holds one";
  on_b.reset();
  EXPECT_EQ(ctx(va::least_loaded(a)), ctx(b));
  on_a.reset();
  EXPECT_EQ(ctx(va::least_loaded(a)), ctx(a));
}

// Work moved beside a worker's own goes only to a worker that holds no
// connection: on a busy one it would queue behind that worker's streams.
TEST(Runtime, OtherWorkerIsOnlyAnIdleOne) {
  auto ctx = [](const asio::any_io_executor& ex) { return &asio::query(ex, asio::execution::context); };
  {
    va::Runtime rt(2);  // two processors: sender and receiver each hold one
    const auto a = rt.executor(), b = rt.executor();
    auto on_a = va::count_connection(a);
    EXPECT_EQ(ctx(va::other_worker(a)), ctx(b));
    auto on_b = va::count_connection(b);
    EXPECT_EQ(ctx(va::other_worker(a)), ctx(a));
  }
  va::Runtime rt(3);
  const auto a = rt.executor(), b = rt.executor(), c = rt.executor();
  auto on_a = va::count_connection(a), on_b = va::count_connection(b);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(ctx(va::other_worker(a)), ctx(c));
  auto on_c = va::count_connection(c);
  EXPECT_EQ(ctx(va::other_worker(a)), ctx(a));
  on_b.reset();
  EXPECT_EQ(ctx(va::other_worker(a)), ctx(b));
  va::Runtime one(1);
  EXPECT_EQ(ctx(va::other_worker(one.executor())), ctx(one.executor()));
}

// Outside a run time's workers the io_context stays where it is and nothing
// is counted.
TEST(Runtime, PlainIoContextIsNoWorker) {
  asio::io_context io(2);
  EXPECT_FALSE(va::is_worker(io.get_executor()));
  EXPECT_EQ(&asio::query(va::least_loaded(io.get_executor()), asio::execution::context),
            static_cast<asio::execution_context*>(&io));
  EXPECT_EQ(va::count_connection(io.get_executor()), nullptr);
}

// A worker asleep for want of work wakes for work posted from another thread.
TEST(Runtime, SleepingWorkerWakesForWorkFromOutside) {
  va::Runtime rt(2);
  auto ex = rt.executor();
  std::this_thread::sleep_for(20ms);  // long past its search for more work
  for (int i = 0; i < 20; ++i) {
    std::promise<std::thread::id> p;
    asio::post(ex, [&] { p.set_value(here()); });
    auto f = p.get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    std::this_thread::sleep_for(1ms);
  }
}

// Tasks of two workers waiting on primitives made on each other's worker,
// and a thread raising one of them while the run time ends: every wait is
// dropped before any worker's parts are freed.
TEST(Runtime, EndsWithTasksWaitingAcrossWorkers) {
  for (int round = 0; round < 20; ++round) {
    auto rt = std::make_unique<va::Runtime>(2);
    const auto a = rt->executor(), b = rt->executor();
    auto on_b = std::make_shared<va::Signal>(b);
    va::Queue<int> on_a(a, 1);
    std::atomic<int> parked{0};
    va::spawn(a, [](std::shared_ptr<va::Signal> s, std::atomic<int>& parked) -> awaitable<void> {
      ++parked;
      (void)co_await s->wait();
    }(on_b, parked));
    va::spawn(b, [](va::Queue<int> q, std::atomic<int>& parked) -> awaitable<void> {
      ++parked;
      (void)co_await q.receive();
    }(on_a, parked));
    while (parked.load() < 2) std::this_thread::yield();
    std::thread raiser([on_b] {
      for (int i = 0; i < 1000; ++i) on_b->raise();
    });
    rt.reset();
    raiser.join();
    on_b->raise();
    (void)on_a.try_send(1);
  }
}

}  // namespace

// The spin before sleeping is paid out of what spinning lately spared: an
// exchange answered within the spared worth keeps it, waits the spin cannot
// cover spend it, and a short wait after them earns it back.
TEST(Runtime, SpinIsPaidOutOfWhatItSpared) {
  using std::chrono::nanoseconds;
  namespace rd = va::runtime_detail;
  const nanoseconds max = rd::MAX_SPIN, spared = rd::SPARED, none{0};
  // One wait after a fresh start (a budget of one full spin).
  struct Case {
    const char* what;
    nanoseconds spun, waited, budget;
  };
  const Case cases[] = {
      {"an answer found after 10 us earns the rest", 10us, 10us, max + spared - 10us},
      {"one found at the spared worth is even", spared, spared, max},
      {"one found later than that costs the difference", spared + 30us, spared + 30us, max - 30us},
      {"a short sleep counts as a spin would have", none, 30us, max + spared - 30us},
      {"a spin that found nothing loses what it spent", max, 5ms, none},
      {"a sleep after a partial spin loses the spin", 80us, 5ms, max - 80us},
  };
  for (const auto& c : cases) {
    rd::SpinBudget b;
    ASSERT_EQ(b.limit(), max);
    b.waited(c.spun, c.waited);
    EXPECT_EQ(b.budget(), c.budget) << c.what;
    EXPECT_EQ(b.limit(), std::min(c.budget, max)) << c.what;
  }

  // Runs a worker against `waits` (each the time until the next work came)
  // as the run loop does; the spin it spent on waits it did not cover.
  const auto wasted = [](rd::SpinBudget& b, const std::vector<nanoseconds>& waits) {
    nanoseconds lost{0};
    for (auto w : waits) {
      const auto spun = std::min(b.limit(), w);
      if (spun < w) lost += spun;
      b.waited(spun, w);
    }
    return lost;
  };
  // A worker falling idle after a busy exchange stops within two waits and
  // wastes at most its budget's ceiling, however long it stays idle.
  rd::SpinBudget idle;
  (void)wasted(idle, std::vector<nanoseconds>(50, 20us));
  EXPECT_EQ(idle.limit(), max) << "a quick exchange keeps the full spin";
  EXPECT_LE(wasted(idle, std::vector<nanoseconds>(1000, 33ms)), rd::MAX_BUDGET);
  EXPECT_EQ(idle.limit(), none);
  // An idle session's worker: a short chain of work, then a long wait, over
  // and over. What it spins in vain is no more than what the short waits
  // spared; a spin that doubled on each short wait spent a full spin per
  // long wait here.
  rd::SpinBudget session;
  std::vector<nanoseconds> ticks;
  for (int i = 0; i < 1000; ++i) {
    ticks.push_back(150us);
    ticks.push_back(33ms);
  }
  const auto lost = wasted(session, ticks);
  EXPECT_LE(lost, rd::MAX_BUDGET + 1000 * (spared - 150us > none ? spared - 150us : none))
      << lost.count() / 1000 << " us spun in vain";
  // Answers slower than the spared worth wind the spin down instead of
  // paying a full spin for each.
  rd::SpinBudget slow;
  (void)wasted(slow, std::vector<nanoseconds>(20, 180us));
  EXPECT_EQ(slow.limit(), none);
  // And a quick exchange after them earns it back within a few waits.
  (void)wasted(slow, std::vector<nanoseconds>(4, 5us));
  EXPECT_EQ(slow.limit(), max);
}

// Work that blocks its thread runs beside the worker: the worker's other
// tasks go on while it waits, and the result comes back on the caller's
// worker.
TEST(Runtime, BlockingWorkLeavesTheWorkerFree) {
  va::Runtime rt(1, 1);
  const auto ex = rt.executor();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<std::pair<int, bool>> blocked;
  const auto mine = run_on(ex, []() -> awaitable<std::thread::id> { co_return here(); }());
  // Made outside a coroutine: g++ 12 mangles a lambda's captures made inside one.
  auto job = va::run_blocking(ex, [released, mine] {
    released.wait();
    return std::this_thread::get_id() == mine ? -1 : 42;
  });
  va::spawn(ex, [](awaitable<std::optional<int>> job, std::thread::id mine,
                   std::promise<std::pair<int, bool>>& out) -> awaitable<void> {
    auto got = co_await std::move(job);
    out.set_value({got.value_or(0), here() == mine});
  }(std::move(job), mine, blocked));
  // The same worker keeps answering while the job is held.
  for (int i = 0; i < 50; ++i) {
    const auto ticked = run_on(ex, []() -> awaitable<bool> {
      asio::steady_timer t(co_await asio::this_coro::executor, 100us);
      co_await t.async_wait(asio::use_awaitable);
      co_return true;
    }());
    ASSERT_TRUE(ticked);
  }
  auto result = blocked.get_future();
  EXPECT_EQ(result.wait_for(0s), std::future_status::timeout) << "the job ran before it was let go";
  release.set_value();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  const auto [value, on_caller] = result.get();
  EXPECT_EQ(value, 42) << "the job ran on the worker itself";
  EXPECT_TRUE(on_caller);

  // Outside a run time the work runs inline.
  asio::io_context io;
  EXPECT_FALSE(va::blocking_executor(io.get_executor()));
  EXPECT_TRUE(va::blocking_executor(ex));
}

// A run time that ends while a job runs lets the job finish and drops the
// task that waited for it.
TEST(Runtime, EndsWhileBlockingWorkRuns) {
  auto rt = std::make_unique<va::Runtime>(2, 1);
  std::promise<void> started, release;
  auto released = release.get_future().share();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto resumed = std::make_shared<std::atomic<bool>>(false);
  const auto ex = rt->executor();
  auto job = va::run_blocking(ex, [&started, released, finished] {
    started.set_value();
    released.wait();
    finished->store(true);
    return 1;
  });
  va::spawn(ex, [](awaitable<std::optional<int>> job, std::shared_ptr<std::atomic<bool>> resumed) -> awaitable<void> {
    (void)co_await std::move(job);
    resumed->store(true);
  }(std::move(job), resumed));
  started.get_future().wait();
  std::thread letter([&] {
    std::this_thread::sleep_for(20ms);
    release.set_value();
  });
  rt.reset();
  letter.join();
  EXPECT_TRUE(finished->load());
  EXPECT_FALSE(resumed->load());
}
