// Destroying the run time while tasks are still parked on its primitives: the
// program does this at exit. Their frames are destroyed with the io_context
// and drop pipe ends, queue senders and one-shot senders on the way; none of
// that may crash or touch freed memory (run under the sanitizers).
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "support/secure_pair.h"
#include "vl_core/async/oneshot.h"
#include "vl_core/async/queue.h"
#include "vl_core/async/semaphore.h"
#include "vl_core/async/task.h"
#include "vl_transport/pipe.h"

using asio::awaitable;
using asio::any_io_executor;
namespace va = vl_core::async;
using vl_transport::SecureConn;

namespace {

// Parks on `q` holding whatever it was given; only teardown ends it.
awaitable<void> park_on(va::Queue<int> q, std::shared_ptr<void> held) {
  (void)co_await q.receive();
  (void)co_await q.receive();
}

// Sets up every kind of parked task, then reports it is done.
awaitable<void> park_everything(any_io_executor ex, std::shared_ptr<std::promise<void>> ready) {
  // A secure pair: both sides' record tasks wait on their pipes and sockets.
  auto pair = co_await vl_test::tcp_pair();
  va::Queue<vl_transport::SecureResult<SecureConn>> accepted(ex, 1);
  va::spawn(ex, [](vl_transport::Conn c, auto out) -> awaitable<void> {
    out.try_send(co_await vl_transport::secure::accept(std::move(c), vl_test::random_key()));
  }(std::move(pair.server), accepted));
  auto client = co_await vl_transport::secure::connect(std::move(pair.client), vl_test::random_key());
  auto server = co_await accepted.receive();
  if (!client.ok() || !server || !server->ok()) throw std::runtime_error("no secure pair");

  // A queue whose only sender is held by a task parked on another queue, and
  // a reader waiting on the first: dropping the sender closes nothing itself,
  // but the parked frames are torn down in any order.
  va::Queue<int> never(ex, 1);
  auto unbounded = va::Queue<int>::unbounded(ex);
  va::spawn(ex, park_on(unbounded, std::make_shared<va::Queue<int>>(never)));
  va::spawn(ex, park_on(never, nullptr));
  // A sender parked on a full queue.
  va::Queue<int> full(ex, 1);
  full.try_send(1);
  va::spawn(ex, [](va::Queue<int> q) -> awaitable<void> { (void)co_await q.send(2); }(full));

  // A pipe: a reader parked on an empty direction, a writer parked on a full
  // one, each task holding the other end's halves.
  auto p = vl_transport::duplex_pipe(ex, 1024);
  std::vector<uint8_t> fill(1024);
  (void)co_await p.b.writer->write_all(fill);
  va::spawn(ex, [](vl_transport::PipeEnd mine, vl_transport::PipeEnd) -> awaitable<void> {
    std::vector<uint8_t> buf(16);
    (void)co_await mine.reader->read_some(buf);
  }(std::move(p.a), vl_transport::PipeEnd{nullptr, std::move(p.b.writer)}));
  auto p2 = vl_transport::duplex_pipe(ex, 1024);
  (void)co_await p2.a.writer->write_all(fill);
  va::spawn(ex, [](vl_transport::PipeEnd mine, vl_transport::PipeEnd other, std::vector<uint8_t> more)
                    -> awaitable<void> { (void)co_await mine.writer->write_all(more); }(
                        std::move(p2.a), std::move(p2.b), fill));

  // A one-shot whose sender sits in a parked task, and its receiver waiting.
  auto [tx, rx] = va::oneshot<int>(ex);
  va::spawn(ex, park_on(va::Queue<int>(ex, 1), std::make_shared<va::OneShotSender<int>>(std::move(tx))));
  va::spawn(ex, [](va::OneShotReceiver<int> rx) -> awaitable<void> { (void)co_await rx.receive(); }(std::move(rx)));

  // A semaphore waiter whose permit holder is parked.
  auto sem = std::make_shared<va::Semaphore>(ex, 1);
  auto permit = std::make_shared<va::Semaphore::Permit>(*sem->try_acquire());
  va::spawn(ex, park_on(va::Queue<int>(ex, 1), permit));
  va::spawn(ex, [](std::shared_ptr<va::Semaphore> sem) -> awaitable<void> { (void)co_await sem->acquire(); }(sem));

  // Both secure ends stay open in parked tasks, one of them mid-read.
  va::spawn(ex, park_on(va::Queue<int>(ex, 1), std::make_shared<SecureConn>(std::move(client.value()))));
  va::spawn(ex, [](SecureConn c) -> awaitable<void> {
    std::vector<uint8_t> buf(64);
    (void)co_await c.reader->read_some(buf);
  }(std::move(server->value())));
  ready->set_value();
  (void)co_await unbounded.receive();
}

TEST(Teardown, RunTimeDestroyedWithParkedTasks) {
  for (int round = 0; round < 20; ++round) {
    auto ioc = std::make_unique<asio::io_context>(2);
    auto work = asio::make_work_guard(*ioc);
    auto ready = std::make_shared<std::promise<void>>();
    auto done = ready->get_future();
    va::spawn(ioc->get_executor(), park_everything(ioc->get_executor(), ready));
    std::vector<std::thread> pool;
    for (int i = 0; i < 2; ++i) pool.emplace_back([&] { ioc->run(); });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    done.get();
    work.reset();
    ioc->stop();
    for (auto& t : pool) t.join();
    ioc.reset();  // every parked frame goes with it
  }
}

TEST(Teardown, PrimitivesOutliveTheRunTime) {
  // Ends and queues kept past the io_context: dropping or waking them later is a no-op.
  auto ioc = std::make_unique<asio::io_context>();
  auto q = std::make_unique<va::Queue<int>>(ioc->get_executor(), 1);
  auto p = vl_transport::duplex_pipe(ioc->get_executor(), 64);
  auto [tx, rx] = va::oneshot<int>(ioc->get_executor());
  auto sem = std::make_unique<va::Semaphore>(ioc->get_executor(), 1);
  auto permit = sem->try_acquire();
  ioc.reset();
  EXPECT_TRUE(q->try_send(1));
  q->close();
  EXPECT_EQ(q->try_receive(), 1);
  p.a.writer.reset();
  p.b.reader.reset();
  EXPECT_TRUE(tx.send(3));
  permit.reset();
  sem.reset();
  q.reset();
}

}  // namespace
