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

// The spin before sleeping follows what the last waits were: a stream whose
// stages wait on one another longer than the limit stops spinning, a
// ping-pong answered within it spins again.
TEST(Runtime, SpinFollowsTheLastWaits) {
  using std::chrono::nanoseconds;
  const nanoseconds max = va::runtime_detail::MAX_SPIN, min = va::runtime_detail::MIN_SPIN;
  struct Case {
    nanoseconds spin, idle, want;
  };
  const Case cases[] = {
      {max, max + 1us, max / 2},     // a wait past the limit halves it
      {max, 10ms, max / 2},          // however long the wait
      {min, max + 1us, nanoseconds{0}},  // below the shortest: dropped
      {nanoseconds{0}, 1ms, nanoseconds{0}},  // stays off while waits are long
      {nanoseconds{0}, 10us, min},   // a short wait earns it back
      {min, 10us, 2 * min},          // and doubles it
      {max / 2, max, max},           // up to the limit
      {max, 1us, max},               // never past it
  };
  for (const auto& c : cases)
    EXPECT_EQ(va::runtime_detail::next_spin(c.spin, c.idle), c.want)
        << "spin " << c.spin.count() << " ns, idle " << c.idle.count() << " ns";
  // A run of long waits turns the spin off within a few sleeps.
  nanoseconds spin = max;
  for (int i = 0; i < 8; ++i) spin = va::runtime_detail::next_spin(spin, max + 100us);
  EXPECT_EQ(spin, nanoseconds{0});
}
