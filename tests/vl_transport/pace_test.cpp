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

#include "support/run_async.h"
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
