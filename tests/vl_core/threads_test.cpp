// The thread helpers and the queue from a task to a thread, with real threads.
#include <gtest/gtest.h>

#include <pthread.h>

#include <asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/run_async.h"
#include "vl_core/async/timeout.h"
#include "vl_core/handoff.h"
#include "vl_core/threads.h"

namespace {

using namespace std::chrono_literals;
using Push = vl_core::HandoffPush;
using Texts = vl_core::Handoff<std::string>;

std::string this_thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(Threads, StartedThreadsCarryTheirNames) {
  struct Row {
    const char* given;
    std::string shown;
  } rows[] = {{"clipboard-sync", "clipboard-sync"}, {"a-name-longer-than-fifteen", "a-name-longer-t"}};
  for (const auto& r : rows) {
    std::string seen;
    auto t = vl_core::start_thread(r.given, [&] { seen = this_thread_name(); });
    ASSERT_TRUE(t.ok());
    t->join();
    EXPECT_EQ(seen, r.shown);

    std::string worker_seen;
    vl_core::WorkerThread w;
    ASSERT_TRUE(w.start(r.given, 512 << 10, [&] { worker_seen = this_thread_name(); }));
    w.join();
    EXPECT_EQ(worker_seen, r.shown);
  }
}

TEST(Threads, AWorkerThreadCanBeStartedAgainAfterItsJoin) {
  std::atomic<int> runs{0};
  vl_core::WorkerThread w;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(w.start("tile-encode", 512 << 10, [&] { ++runs; }));
  w.join();
  EXPECT_EQ(runs.load(), 3);
}

TEST(Threads, AMarkOnlyGrowsUnderRacingRaises) {
  std::atomic<uint64_t> mark{5};
  EXPECT_FALSE(vl_core::raise_to(mark, 3));
  EXPECT_FALSE(vl_core::raise_to(mark, 5));
  EXPECT_TRUE(vl_core::raise_to(mark, 6));
  std::vector<std::thread> raisers;
  for (uint64_t t = 0; t < 4; ++t)
    raisers.emplace_back([&, t] {
      for (uint64_t v = t; v < 40'000; v += 4) vl_core::raise_to(mark, v);
    });
  for (auto& t : raisers) t.join();
  EXPECT_EQ(mark.load(), 39'999u);
}

TEST(Handoff, ARefusedItemStaysWithItsProducer) {
  asio::io_context io;
  Texts q(io.get_executor(), 1);
  std::string first = "first", second = std::string(64, 's');
  EXPECT_EQ(q.try_push(std::move(first)), Push::Queued);
  EXPECT_EQ(q.try_push(std::move(second)), Push::Full);
  EXPECT_EQ(second, std::string(64, 's'));  // not moved from: it can be pushed again
  q.close();
  EXPECT_EQ(q.try_push(std::move(second)), Push::Gone);
  EXPECT_EQ(second, std::string(64, 's'));
}

TEST(Handoff, AConsumerThatLooksWithoutWaitingDrainsAClosedQueueThenSeesItsEnd) {
  asio::io_context io;
  Texts q(io.get_executor(), 4);
  auto none = q.try_take_all();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  q.try_push("a");
  q.try_push("b");
  q.close();
  auto both = q.try_take_all();
  ASSERT_TRUE(both);
  EXPECT_EQ(std::vector<std::string>(both->begin(), both->end()), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(q.try_take_all());
  EXPECT_TRUE(q.take_all().empty());
}

// The producer task waits on `room` while the queue is full; a thread that
// takes from it wakes the task, whichever way the thread takes.
TEST(Handoff, TakingFromAFullQueueWakesTheWaitingTask) {
  for (bool waiting_take : {false, true}) {
    const bool woken = vl_test::run_async<bool>([waiting_take](asio::any_io_executor ex) -> asio::awaitable<bool> {
      auto q = std::make_shared<Texts>(ex, 2);
      q->try_push("1");
      q->try_push("2");
      std::string third = "3";
      EXPECT_EQ(q->try_push(std::move(third)), Push::Full);
      std::thread consumer([q, waiting_take] {
        std::this_thread::sleep_for(50ms);
        if (waiting_take) {
          q->take_all();
        } else {
          q->try_take_all();
        }
      });
      auto waited = co_await vl_core::async::with_timeout(10s, q->room().wait());
      consumer.join();
      co_return waited.ok() && q->try_push(std::move(third)) == Push::Queued;
    });
    EXPECT_TRUE(woken) << (waiting_take ? "take_all" : "try_take_all");
  }
}

TEST(Handoff, AGoneConsumerRefusesPushesAndWakesTheProducer) {
  const bool refused = vl_test::run_async<bool>([](asio::any_io_executor ex) -> asio::awaitable<bool> {
    auto q = std::make_shared<Texts>(ex, 1);
    q->try_push("1");
    std::thread consumer([q] {
      std::this_thread::sleep_for(50ms);
      q->consumer_gone();
    });
    auto waited = co_await vl_core::async::with_timeout(10s, q->room().wait());
    consumer.join();
    co_return waited.ok() && q->try_push("2") == Push::Gone;
  });
  EXPECT_TRUE(refused);
}

}  // namespace
