// The run-time primitives under several worker threads.
#include <gtest/gtest.h>

#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "support/run_async.h"
#include "vl_core/async/oneshot.h"
#include "vl_core/async/queue.h"
#include "vl_core/async/semaphore.h"
#include "vl_core/async/signal.h"
#include "vl_core/async/task.h"
#include "vl_core/async/timeout.h"

#include <asio/experimental/awaitable_operators.hpp>

using namespace std::chrono_literals;
using asio::awaitable;
using asio::any_io_executor;
namespace va = vl_core::async;

namespace {

awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

awaitable<int> late_value(std::chrono::milliseconds d, int v) {
  co_await sleep_for(d);
  co_return v;
}

TEST(Timeout, ValueInTimeAndTimeOut) {
  auto [fast, slow, void_slow] = vl_test::run_async<std::tuple<va::Timed<int>, va::Timed<int>, va::Timed<void>>>(
      [](any_io_executor) -> awaitable<std::tuple<va::Timed<int>, va::Timed<int>, va::Timed<void>>> {
        auto a = co_await va::with_timeout(2s, late_value(1ms, 7));
        auto b = co_await va::with_timeout(20ms, late_value(10s, 8));
        auto c = co_await va::with_timeout(20ms, sleep_for(10s));
        co_return std::tuple{std::move(a), std::move(b), std::move(c)};
      });
  ASSERT_TRUE(fast.ok());
  EXPECT_EQ(*fast, 7);
  ASSERT_FALSE(slow.ok());
  EXPECT_FALSE(void_slow.ok());
}

// A result type without a default value, as most results in the program are.
TEST(Timeout, WorksForResultsWithoutDefault) {
  using R = vl_core::Result<std::string, int>;
  auto r = vl_test::run_async<bool>([](any_io_executor) -> awaitable<bool> {
    auto slow = co_await va::with_timeout(10ms, [](std::chrono::milliseconds d) -> awaitable<R> {
      co_await sleep_for(d);
      co_return vl_core::fail(1);
    }(10s));
    auto fast = co_await va::with_timeout(10s, []() -> awaitable<R> { co_return std::string("x"); }());
    co_return !slow.ok() && fast.ok() && fast->ok() && fast->value() == "x";
  });
  EXPECT_TRUE(r);
}

// A time limit inside another: when the outer one runs out first, the inner
// operation is cancelled with it rather than left to its own, longer limit.
TEST(Timeout, OuterLimitCancelsAnInnerOne) {
  const auto t0 = std::chrono::steady_clock::now();
  auto [outer, inner_ended] = vl_test::run_async<std::pair<va::Timed<va::Timed<int>>, bool>>(
      [](any_io_executor ex) -> awaitable<std::pair<va::Timed<va::Timed<int>>, bool>> {
        va::Signal never(ex);
        bool ended = false;
        auto inner = [](va::Signal& s, bool& ended) -> awaitable<va::Timed<int>> {
          auto r = co_await va::with_timeout(60s, [](va::Signal& s) -> awaitable<int> {
            (void)co_await s.wait();
            co_return 1;
          }(s));
          ended = true;
          co_return r;
        };
        auto r = co_await va::with_timeout(20ms, inner(never, ended));
        co_return std::pair{std::move(r), ended};
      });
  EXPECT_FALSE(outer.ok());
  EXPECT_TRUE(inner_ended) << "the inner wait ended with the outer limit";
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
}

TEST(Queue, BoundedSenderWaitsAndReceiverDrainsAfterClose) {
  auto got = vl_test::run_async<std::vector<int>>([](any_io_executor ex) -> awaitable<std::vector<int>> {
    va::Queue<int> q(ex, 2);
    EXPECT_TRUE(q.try_send(1));
    EXPECT_TRUE(q.try_send(2));
    EXPECT_FALSE(q.try_send(3));  // full
    // A blocked send times out while the queue stays full.
    auto blocked = co_await va::with_timeout(20ms, q.send(3));
    EXPECT_FALSE(blocked.ok());
    va::spawn(ex, [](va::Queue<int> q) -> awaitable<void> {
      for (int i = 3; i <= 200; ++i) EXPECT_TRUE(co_await q.send(i));
      q.close();
    }(q));
    std::vector<int> out;
    while (auto v = co_await q.receive()) out.push_back(*v);
    EXPECT_FALSE(co_await q.send(9));  // closed
    co_return out;
  });
  ASSERT_EQ(got.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(got[i], i + 1);
}

TEST(Queue, UnboundedManySendersOneReceiver) {
  auto sum = vl_test::run_async<long>([](any_io_executor ex) -> awaitable<long> {
    auto q = va::Queue<int>::unbounded(ex);
    auto left = std::make_shared<std::atomic<int>>(8);
    for (int s = 0; s < 8; ++s)
      va::spawn(ex, [](va::Queue<int> q, std::shared_ptr<std::atomic<int>> left) -> awaitable<void> {
        for (int i = 1; i <= 1000; ++i) EXPECT_TRUE(q.try_send(i));
        if (--*left == 0) q.close();
        co_return;
      }(q, left));
    long total = 0;
    while (auto v = co_await q.receive()) total += *v;
    co_return total;
  });
  EXPECT_EQ(sum, 8L * 500500);
}

// A receive that loses a race (as one under a time limit does when the time
// runs out just as an item comes) is cancelled after the item's wake-up was
// handed to it: the item stays queued for the next receive.
TEST(Queue, ReceiveThatLosesARaceLeavesTheItemQueued) {
  using namespace asio::experimental::awaitable_operators;
  auto lost = vl_test::run_async<int>([](any_io_executor ex) -> awaitable<int> {
    int lost = 0;
    for (int i = 0; i < 200; ++i) {
      auto q = va::Queue<int>::unbounded(ex);
      // The second branch ends first; the item comes just after, before the
      // branch's end has reached the receive as a cancel.
      auto raced = co_await (q.receive() || [](va::Queue<int>* q, int i) -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        asio::post(ex, [q, i] { q->try_send(i); });
        co_return;
      }(&q, i));
      if (raced.index() == 0) {
        lost += std::get<0>(raced) != i;
      } else {
        auto left = q.try_receive();
        lost += !(left && *left == i);
      }
    }
    co_return lost;
  });
  EXPECT_EQ(lost, 0) << "items dropped by a receive that lost its race";
}

// Receives with a time limit so short that it runs out again and again while
// another thread sends: an item that comes just as a limit runs out is
// handed to that receive or the next, never dropped.
TEST(Queue, TimedReceivesLoseNoItemSentFromAnotherThread) {
  constexpr int ITEMS = 20000;
  auto got = vl_test::run_async<std::vector<int>>([](any_io_executor ex) -> awaitable<std::vector<int>> {
    auto q = va::Queue<int>::unbounded(ex);
    std::thread sender([q]() mutable {
      for (int i = 0; i < ITEMS; ++i) {
        q.try_send(i);
        if (i % 100 == 99) {
          // Now and then a gap far past the limit once the receiver has
          // caught up, so that limits surely run out however fast or slow
          // (a sanitizer's build, a loaded machine) each side is.
          while (q.size() != 0) std::this_thread::yield();
          std::this_thread::sleep_for(1ms);
          continue;
        }
        // Uneven gaps of up to twice the limit, measured on the clock rather
        // than in spins, so items come at every point of a receive's wait
        // on any machine.
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds((i * 7919) % 40);
        while (std::chrono::steady_clock::now() < until) {
        }
      }
      q.close();
    });
    std::vector<int> out;
    int timed_out = 0;
    for (;;) {
      auto r = co_await q.receive_within(20us);
      if (!r.ok()) {
        ++timed_out;
        continue;
      }
      if (!*r) break;
      out.push_back(**r);
    }
    sender.join();
    EXPECT_GT(timed_out, 0) << "no receive ran out of time: the race was never tried";
    co_return out;
  });
  ASSERT_EQ(got.size(), size_t(ITEMS)) << "items lost by receives whose time ran out";
  for (int i = 0; i < ITEMS; ++i) ASSERT_EQ(got[i], i);
}

// The ways a timed receive ends besides an item within its limit: a limit
// too long for the clock to add waits for the item that comes later; the
// time running out, and a cancel from outside, end it without an item.
TEST(Queue, TimedReceiveEndsByItsLimitOrACancelOnly) {
  enum class Ends { Item, TimedOut, Nothing };
  struct Row {
    const char* name;
    std::chrono::steady_clock::duration limit;
    bool item_later;  // an item is sent 30 ms after the receive starts
    bool cancelled;   // cancelled from outside after 30 ms
    Ends want;
  };
  const Row rows[] = {
      {"no limit, the item comes later", std::chrono::steady_clock::duration::max(), true, false, Ends::Item},
      {"a limit of years, the item comes later", std::chrono::hours(24 * 365 * 100), true, false, Ends::Item},
      {"the limit runs out first", 10ms, false, false, Ends::TimedOut},
      {"no limit, cancelled from outside", std::chrono::steady_clock::duration::max(), false, true, Ends::Nothing},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto [ended, waited] = vl_test::run_async<std::pair<Ends, std::chrono::steady_clock::duration>>(
        [&row](any_io_executor ex) -> awaitable<std::pair<Ends, std::chrono::steady_clock::duration>> {
          auto q = va::Queue<int>::unbounded(ex);
          // Before the sender's sleep starts, which may run at once on another thread.
          const auto from = std::chrono::steady_clock::now();
          if (row.item_later)
            va::spawn(ex, [](va::Queue<int> q) -> awaitable<void> {
              co_await sleep_for(30ms);
              q.try_send(7);
            }(q));
          va::Timed<std::optional<int>> r = vl_core::fail(va::TimedOut{});
          if (row.cancelled) {
            // The receive as a task of its own, so that what it gives back
            // after the cancel is seen.
            asio::cancellation_signal cancel;
            auto [tx, rx] = va::oneshot<va::Timed<std::optional<int>>>(ex);
            asio::co_spawn(ex,
                           [](va::Queue<int> q, std::chrono::steady_clock::duration limit,
                              va::OneShotSender<va::Timed<std::optional<int>>> tx) -> awaitable<void> {
                             tx.send(co_await q.receive_within(limit));
                           }(q, row.limit, std::move(tx)),
                           asio::bind_cancellation_slot(cancel.slot(), asio::detached));
            co_await sleep_for(30ms);
            cancel.emit(asio::cancellation_type::all);
            auto got = co_await va::with_timeout(5s, rx.receive());
            if (got.ok() && *got) r = std::move(**got);
          } else {
            r = co_await q.receive_within(row.limit);
          }
          const auto took = std::chrono::steady_clock::now() - from;
          if (!r.ok()) co_return std::pair{Ends::TimedOut, took};
          co_return std::pair{*r == std::optional<int>(7) ? Ends::Item : Ends::Nothing, took};
        });
    EXPECT_EQ(ended, row.want);
    // Not at once: the wait really waited for what ended it.
    EXPECT_GE(waited, row.want == Ends::TimedOut ? 10ms : 30ms);
  }
}

TEST(OneShot, AnswerAndDroppedSender) {
  auto [answer, dropped] = vl_test::run_async<std::pair<std::optional<std::string>, std::optional<std::string>>>(
      [](any_io_executor ex) -> awaitable<std::pair<std::optional<std::string>, std::optional<std::string>>> {
        auto [tx, rx] = va::oneshot<std::string>(ex);
        va::spawn(ex, [](va::OneShotSender<std::string> tx) -> awaitable<void> {
          co_await sleep_for(5ms);
          tx.send("yes");
        }(std::move(tx)));
        auto a = co_await rx.receive();
        auto [tx2, rx2] = va::oneshot<std::string>(ex);
        va::spawn(ex, [](va::OneShotSender<std::string> tx) -> awaitable<void> {
          co_await sleep_for(5ms);  // dropped here without an answer
        }(std::move(tx2)));
        auto b = co_await rx2.receive();
        co_return std::pair{a, b};
      });
  EXPECT_EQ(answer, "yes");
  EXPECT_EQ(dropped, std::nullopt);
}

TEST(OneShot, SendToDroppedReceiverReportsIt) {
  asio::io_context ioc;
  auto [tx, rx] = va::oneshot<int>(ioc.get_executor());
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.receiver_alive());
  EXPECT_FALSE(tx.send(1));
}

TEST(Semaphore, TryAcquireAndRaiiRelease) {
  asio::io_context ioc;
  va::Semaphore sem(ioc.get_executor(), 2);
  auto a = sem.try_acquire();
  auto b = sem.try_acquire();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(sem.try_acquire());
  a.reset();
  EXPECT_TRUE(sem.try_acquire());  // taken and given back at once
  EXPECT_TRUE(sem.try_acquire());
}

TEST(Semaphore, AcquireNeverExceedsPermits) {
  auto peak = vl_test::run_async<int>([](any_io_executor ex) -> awaitable<int> {
    auto sem = std::make_shared<va::Semaphore>(ex, 3);
    auto inside = std::make_shared<std::atomic<int>>(0);
    auto peak = std::make_shared<std::atomic<int>>(0);
    va::Queue<int> done(ex, 64);
    for (int i = 0; i < 20; ++i)
      va::spawn(ex, [](auto sem, auto inside, auto peak, va::Queue<int> done) -> awaitable<void> {
        auto permit = co_await sem->acquire();
        int now = ++*inside;
        int seen = peak->load();
        while (now > seen && !peak->compare_exchange_weak(seen, now)) {}
        co_await sleep_for(1ms);
        --*inside;
        done.try_send(1);
      }(sem, inside, peak, done));
    for (int i = 0; i < 20; ++i) co_await done.receive();
    co_return peak->load();
  });
  EXPECT_GE(peak, 1);
  EXPECT_LE(peak, 3);
}

TEST(AsyncMutex, SerialisesAcrossThreads) {
  auto counter = vl_test::run_async<long>([](any_io_executor ex) -> awaitable<long> {
    auto mu = std::make_shared<va::AsyncMutex>(ex);
    auto value = std::make_shared<long>(0);  // guarded by mu
    va::Queue<int> done(ex, 64);
    for (int t = 0; t < 8; ++t)
      va::spawn(ex, [](auto mu, auto value, va::Queue<int> done) -> awaitable<void> {
        for (int i = 0; i < 200; ++i) {
          auto g = co_await mu->lock();
          long v = *value;
          if (i % 50 == 0) co_await sleep_for(0ms);  // yield while holding it
          *value = v + 1;
        }
        done.try_send(1);
      }(mu, value, done));
    for (int i = 0; i < 8; ++i) co_await done.receive();
    EXPECT_TRUE(mu->try_lock());
    co_return *value;
  });
  EXPECT_EQ(counter, 1600);
}

}  // namespace

// A thread of our own wakes a parked task just as the run time is destroyed:
// either the task is resumed before the run time's parts go, or the wake-up
// finds the run time closed and does nothing. Never a touch of freed memory
// (the sanitizer build shows it). One waking thread serves every round and
// the run time runs on this one until the task parks: two threads started
// per round cost the sanitizer builds minutes, and which thread ran the run
// time plays no part in the race.
TEST(Signal, RaisedFromAThreadWhileTheRunTimeIsDestroyed) {
  constexpr int ROUNDS = 20000;
  std::shared_ptr<va::Signal> handed;  // the round's signal, for the waker to take
  std::atomic<int> armed{0}, taken{0}, done{0};  // the last round at each step
  std::atomic<bool> go{false};
  std::thread waker([&] {
    for (int round = 1; round <= ROUNDS; ++round) {
      for (int a; (a = armed.load()) < round;) armed.wait(a);
      auto s = std::move(handed);
      taken = round;
      while (!go) {
      }
      s->raise();
      s.reset();  // the last one goes on this thread
      done = round;
      done.notify_one();
    }
  });
  for (int round = 1; round <= ROUNDS; ++round) {
    auto io = std::make_unique<asio::io_context>();
    auto signal = std::make_shared<va::Signal>(io->get_executor());
    bool parked = false;
    va::spawn(io->get_executor(), [](std::shared_ptr<va::Signal> s, bool& parked) -> awaitable<void> {
      parked = true;
      (void)co_await s->wait();
    }(signal, parked));
    io->poll();
    EXPECT_TRUE(parked) << "round " << round;
    go = false;
    handed = std::move(signal);  // the waker holds the last one
    armed = round;
    armed.notify_one();
    while (taken != round) std::this_thread::yield();
    go = true;
    io.reset();
    for (int d; (d = done.load()) < round;) done.wait(d);
  }
  waker.join();
}
