// The pace rule for waits on a partner that should be taking our bytes: a
// partner that takes at least so much in each window is waited for until
// the wait's end, one that takes less (nothing, or a trickle) is given up a
// window after it last took its share.
#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "support/run_async.h"
#include "support/secure_pair.h"
#include "vl_core/async/timeout.h"
#include "vl_core/async/task.h"
#include "vl_core/async/use.h"
#include "vl_transport/pace.h"

namespace {

using namespace std::chrono_literals;
using asio::any_io_executor;
using asio::awaitable;
using Clock = std::chrono::steady_clock;

// A writer whose peer takes what the test says it takes.
class Taking final : public vl_transport::ByteWriter {
 public:
  awaitable<std::error_code> write_all(std::span<const uint8_t>) override { co_return std::error_code{}; }
  awaitable<std::error_code> flush() override { co_return std::error_code{}; }
  awaitable<std::error_code> shutdown() override { co_return std::error_code{}; }
  uint64_t taken() const override { return taken_.load(); }
  std::atomic<uint64_t> taken_{0};
};

awaitable<void> sleep_for(Clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(vl_core::async::use_tuple);
}

// Ends after `d`; with `ended`, says it ended (a cancel ends it early, unsaid).
awaitable<void> done_after(Clock::duration d, std::shared_ptr<std::atomic<bool>> ended) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  auto [ec] = co_await t.async_wait(vl_core::async::use_tuple);
  if (!ec) ended->store(true);
}

struct Row {
  const char* what;
  uint64_t step;              // bytes the peer takes each 100 ms
  Clock::duration takes_for;  // for this long, then nothing
  Clock::duration done;       // when the awaited end comes
  bool kept;                  // the wait sees its end
};

// A window of 1 s and 16 KiB: each row's peer takes `step` every 100 ms.
TEST(Pace, APeerIsWaitedForWhileItTakesItsShare) {
  const vl_transport::Pace pace{16 * 1024, 1000ms};
  const Row rows[] = {
      {"the end comes at once", 0, 0ms, 0ms, true},
      {"a steady taker over several windows", 4096, 10s, 3500ms, true},
      {"just over the share", 2048, 10s, 3500ms, true},
      {"takes nothing", 0, 0ms, 10s, false},
      {"a trickle under the share", 1024, 10s, 10s, false},
      {"takes, then stops", 8192, 1500ms, 10s, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    struct Seen {
      bool kept = false;
      Clock::duration took{};
      bool ended = false;
    };
    const auto seen = vl_test::run_async<Seen>([&](any_io_executor ex) -> awaitable<Seen> {
      Taking w;
      auto stop = std::make_shared<std::atomic<bool>>(false);
      vl_core::async::spawn(ex, [](Taking& w, Row row, std::shared_ptr<std::atomic<bool>> stop) -> awaitable<void> {
        const auto until = Clock::now() + row.takes_for;
        while (!stop->load()) {
          co_await sleep_for(100ms);
          if (Clock::now() < until) w.taken_.fetch_add(row.step);
        }
      }(w, row, stop));
      auto ended = std::make_shared<std::atomic<bool>>(false);
      const auto start = Clock::now();
      const bool kept = co_await vl_transport::while_taking(w, done_after(row.done, ended), pace);
      Seen s{kept, Clock::now() - start, ended->load()};
      stop->store(true);
      co_await sleep_for(150ms);  // the taker's last look at `w`
      co_return s;
    });
    EXPECT_EQ(seen.kept, row.kept);
    if (row.kept) {
      EXPECT_TRUE(seen.ended);
      EXPECT_GE(seen.took, row.done);
    } else {
      // Given up a window after the last share, an eighth late at most
      // (and a loaded machine's delay), long before the end would come;
      // and the awaited work was cancelled.
      EXPECT_FALSE(seen.ended);
      EXPECT_GE(seen.took, pace.window);
      EXPECT_LT(seen.took, row.takes_for + 3 * pace.window);
    }
  }
}

}  // namespace

namespace {

// A socket reader that stops passing bytes on while its gate is shut: the
// peer's kernel then fills up and stops acknowledging.
class Gated final : public vl_transport::ByteReader {
 public:
  Gated(vl_transport::BoxedReader inner, std::shared_ptr<std::atomic<bool>> open)
      : inner_(std::move(inner)), open_(std::move(open)) {}
  awaitable<std::pair<std::error_code, size_t>> read_some(std::span<uint8_t> buf) override {
    while (!open_->load()) co_await sleep_for(5ms);
    co_return co_await inner_->read_some(buf);
  }

 private:
  vl_transport::BoxedReader inner_;
  std::shared_ptr<std::atomic<bool>> open_;
};

// Over the secure channel on 127.0.0.1: what was written is settled once the
// peer has taken it all, the pipe in front of the socket included; a peer
// that stops reading is given up after the pace's window (the wait on the
// channel ends when it is cancelled, wherever it waits), and one that reads
// again in time is waited for.
TEST(Pace, AChannelIsSettledOnceItsPeerHasEverything) {
  struct Case {
    const char* what;
    std::optional<Clock::duration> reopens;  // none: never
    bool kept;
    size_t unsent = 0;  // a bound on the socket's unsent bytes, which then leaves the rest in the pipe
  } cases[] = {
      {"the peer reads again within the window", 1500ms, true},
      {"the peer stops reading", std::nullopt, false},
      {"the peer stops reading, the rest in the pipe", std::nullopt, false, 16 * 1024},
      {"the peer reads again, the rest in the pipe", 1500ms, true, 16 * 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    struct Seen {
      bool wrote = false, kept = false;
      Clock::duration took{};
      size_t read = 0;
    };
    const auto seen = vl_test::run_async<Seen>([&](any_io_executor ex) -> awaitable<Seen> {
      auto open = std::make_shared<std::atomic<bool>>(true);
      auto conns = co_await vl_test::tcp_pair();
      conns.server.reader = std::make_unique<Gated>(std::move(conns.server.reader), open);
      auto pair = co_await vl_test::secure_pair(std::move(conns));
      open->store(false);
      Seen s;
      // What the peer read, counted by a task of its own while the gate lets it.
      auto read = std::make_shared<std::atomic<size_t>>(0);
      vl_core::async::spawn(ex, [](vl_transport::BoxedReader r, std::shared_ptr<std::atomic<size_t>> read)
                                    -> awaitable<void> {
        std::vector<uint8_t> buf(65536);
        for (;;) {
          auto [ec, n] = co_await r->read_some(buf);
          if (ec || n == 0) co_return;
          read->fetch_add(n);
        }
      }(std::move(pair.server.reader), read));
      // More than the peer's kernel takes while the gate is shut, and no
      // more than the channel's pipe takes at once.
      const std::vector<uint8_t> data(vl_transport::PIPE_CAPACITY, 7);
      if (c.unsent > 0) pair.client.writer->limit_unsent(c.unsent);
      auto wrote = co_await vl_core::async::with_timeout(10s, pair.client.writer->write_all(data));
      s.wrote = wrote.ok() && !*wrote;
      if (c.reopens) {
        vl_core::async::spawn(ex, [](std::shared_ptr<std::atomic<bool>> open, Clock::duration after) -> awaitable<void> {
          co_await sleep_for(after);
          open->store(true);
        }(open, *c.reopens));
      }
      const auto start = Clock::now();
      s.kept = co_await vl_transport::while_taking(*pair.client.writer, pair.client.writer->settled(),
                                                   vl_transport::Pace{16 * 1024, 3000ms});
      s.took = Clock::now() - start;
      co_await sleep_for(200ms);
      s.read = read->load();
      open->store(true);
      co_return s;
    });
    ASSERT_TRUE(seen.wrote);
    EXPECT_EQ(seen.kept, c.kept);
    if (c.kept) {
      EXPECT_GE(seen.took, *c.reopens);
      EXPECT_EQ(seen.read, vl_transport::PIPE_CAPACITY) << "settled before the peer had everything";
    } else {
      EXPECT_GE(seen.took, 3000ms);
      EXPECT_LT(seen.took, 10s);
      EXPECT_LT(seen.read, vl_transport::PIPE_CAPACITY);
    }
  }
}

}  // namespace
