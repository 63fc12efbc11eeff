// Waits on a partner to take what was written: the closing rule, which
// keeps a partner that takes at least so much in each window of what it is
// owed and gives up one that takes less (nothing, or a trickle), and the
// channel's settle wait, which has no clock of its own and ends once the
// partner has everything.
#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "support/run_async.h"
#include "support/secure_pair.h"
#include "vl_core/async/task.h"
#include "vl_core/async/timeout.h"
#include "vl_core/async/use.h"
#include "vl_transport/secure.h"

namespace {

using namespace std::chrono_literals;
using asio::any_io_executor;
using asio::awaitable;
using Clock = std::chrono::steady_clock;
using vl_transport::secure::Kept;

awaitable<void> sleep_for(Clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(vl_core::async::use_tuple);
}

struct Row {
  const char* what;
  uint64_t step;              // bytes the partner takes each 100 ms while it is owed something
                              // (with `alternate`, in every other window only)
  Clock::duration takes_for;  // for this long, then nothing
  Clock::duration owed_from;  // nothing of ours waits for it before this
  Clock::duration done;       // when the awaited end comes
  Kept kept;
  bool alternate = false;
};

// Windows of 1 s and 16 KiB, at most 6 s in all: each row's partner takes
// `step` every 100 ms while it has something to take. It starts with one
// window's share in hand and carries up to one share of surplus to the
// next window, so that one whose kernel acknowledges a window's reads only
// in the next is kept.
TEST(ClosingRule, APartnerIsKeptWhileItTakesItsShareOfWhatItIsOwed) {
  const vl_transport::secure::Closing rule{1000ms, 16 * 1024, 6000ms};
  const Row rows[] = {
      {"the end comes at once", 0, 0ms, 0ms, 0ms, Kept::Done},
      {"a steady taker over several windows", 4096, 10s, 0ms, 3500ms, Kept::Done},
      {"just over the share", 2048, 10s, 0ms, 3500ms, Kept::Done},
      {"takes nothing", 0, 0ms, 0ms, 10s, Kept::TooSlow},
      {"a trickle under the share", 1024, 10s, 0ms, 10s, Kept::TooSlow},
      {"takes, then stops", 2048, 1500ms, 0ms, 10s, Kept::TooSlow},
      {"nothing in one window, over twice its share in the next", 4096, 10s, 0ms, 4500ms, Kept::Done, true},
      {"nothing in one window, under twice its share in the next", 2800, 10s, 0ms, 10s, Kept::TooSlow, true},
      {"a steady taker past the total", 4096, 20s, 0ms, 20s, Kept::TooLong},
      {"a burst of many shares at once, then nothing", 32768, 500ms, 0ms, 10s, Kept::TooSlow},
      // Time in which we had nothing for it is not the partner's.
      {"owed nothing for several windows", 0, 0ms, 10s, 3500ms, Kept::Done},
      {"owed nothing at first, then takes its share", 4096, 10s, 2500ms, 4500ms, Kept::Done},
      {"owed nothing at first, then takes nothing", 0, 0ms, 2500ms, 10s, Kept::TooSlow},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    struct Seen {
      Kept kept = Kept::Done;
      Clock::duration took{};
    };
    const auto seen = vl_test::run_async<Seen>([&](any_io_executor ex) -> awaitable<Seen> {
      auto taken = std::make_shared<std::atomic<uint64_t>>(0);
      auto stop = std::make_shared<std::atomic<bool>>(false);
      const auto start = Clock::now();
      auto owing = [start, row] { return Clock::now() - start >= row.owed_from; };
      vl_core::async::spawn(ex, [](std::shared_ptr<std::atomic<uint64_t>> taken, Row row, Clock::time_point start,
                                   std::shared_ptr<std::atomic<bool>> stop) -> awaitable<void> {
        while (!stop->load()) {
          co_await sleep_for(100ms);
          const auto at = Clock::now() - start;
          const bool quiet = row.alternate && (at / 1000ms) % 2 == 0;
          if (at >= row.owed_from && at < row.owed_from + row.takes_for && !quiet) taken->fetch_add(row.step);
        }
      }(taken, row, start, stop));
      std::function<uint64_t()> taken_fn = [taken] { return taken->load(); };
      std::function<bool()> done = [start, row] { return Clock::now() - start >= row.done; };
      std::function<bool()> owed = owing;
      const Kept kept = co_await vl_transport::secure::keep_while_taking(taken_fn, done, rule, owed);
      Seen s{kept, Clock::now() - start};
      stop->store(true);
      co_await sleep_for(150ms);  // the taker's last look
      co_return s;
    });
    EXPECT_EQ(static_cast<int>(seen.kept), static_cast<int>(row.kept));
    switch (row.kept) {
      case Kept::Done: EXPECT_GE(seen.took, row.done); break;
      case Kept::TooLong:
        EXPECT_GE(seen.took, rule.total);
        EXPECT_LT(seen.took, rule.total + 2s);
        break;
      case Kept::TooSlow: {
        // Given up within a few windows after it stopped taking its share
        // of what it was owed, an eighth late at most (and a loaded
        // machine's delay); the count starts at the last look that found
        // nothing owed, a moment early.
        const auto judged_from = row.owed_from + row.takes_for;
        EXPECT_GE(seen.took, row.owed_from + rule.linger - 100ms);
        EXPECT_LT(seen.took, judged_from + 4 * rule.linger);
        break;
      }
    }
  }
}

}  // namespace

namespace {

// A socket reader that stops passing bytes on while its gate is shut: the
// peer's kernel then fills up and stops acknowledging, as a stopped process's
// does.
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
// peer has taken it all, the pipe in front of the socket included, however
// long the peer pauses first; until then the writer says it is unsettled.
// The wait has no clock of its own: it ends early only when it is cancelled
// (wherever it waits) or the connection is aborted.
TEST(Settled, AChannelIsSettledOnlyOnceItsPeerHasEverything) {
  enum class Then { Reopen, Cancel, Abort };
  struct Case {
    const char* what;
    Then then;
    size_t unsent = 0;  // a bound on the socket's unsent bytes, which then leaves the rest in the pipe
  } cases[] = {
      {"the peer reads again after a long stop", Then::Reopen},
      {"the peer reads again, the rest in the pipe", Then::Reopen, 16 * 1024},
      {"the wait is cancelled", Then::Cancel},
      {"the wait is cancelled, the rest in the pipe", Then::Cancel, 16 * 1024},
      {"the connection is aborted", Then::Abort},
  };
  constexpr auto STOP = 3000ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    struct Seen {
      bool wrote = false, unsettled_while_stopped = false, settled_while_stopped = false;
      bool settled = false, unsettled_after = true;
      // What the wait said: the peer had everything while the connection lived.
      bool had_everything = false;
      // Something written had not left this computer: more than the peer's
      // kernel takes waits behind its closed window.
      bool unsent_while_stopped = false, unsent_after = true;
      Clock::duration took{};
      size_t read = 0;
      // What left this computer (`all_left`), and what the peer took of what
      // was written, in the application's bytes (`taken`, `written`).
      bool left_while_stopped = false, left = false, all_left = false;
      uint64_t written = 0, taken_while_stopped = 0, taken_after = 0;
    };
    const auto seen = vl_test::run_async<Seen>([&](any_io_executor ex) -> awaitable<Seen> {
      auto open = std::make_shared<std::atomic<bool>>(true);
      auto conns = co_await vl_test::tcp_pair();
      conns.server.reader = std::make_unique<Gated>(std::move(conns.server.reader), open);
      auto pair = co_await vl_test::secure_pair(std::move(conns));
      open->store(false);
      Seen s;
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
      auto& w = *pair.client.writer;
      if (c.unsent > 0) w.limit_unsent(c.unsent);
      auto wrote = co_await vl_core::async::with_timeout(10s, w.write_all(data));
      s.wrote = wrote.ok() && !*wrote;
      const auto start = Clock::now();
      // A stop longer than any clock the wait might keep here.
      auto first = co_await vl_core::async::with_timeout(STOP, w.settled());
      s.settled_while_stopped = first.ok();
      s.unsettled_while_stopped = w.unsettled();
      s.unsent_while_stopped = w.unsent();
      s.left_while_stopped = (co_await vl_core::async::with_timeout(200ms, w.all_left())).ok();
      s.written = w.written();
      s.taken_while_stopped = w.taken();
      switch (c.then) {
        case Then::Reopen: open->store(true); break;
        case Then::Abort: w.abort(); break;
        case Then::Cancel: break;
      }
      auto second = co_await vl_core::async::with_timeout(c.then == Then::Cancel ? 500ms : 10s, w.settled());
      s.settled = second.ok();
      s.had_everything = second.ok() && *second;
      s.took = Clock::now() - start;
      s.unsettled_after = w.unsettled();
      s.unsent_after = w.unsent();
      auto left = co_await vl_core::async::with_timeout(500ms, w.all_left());
      s.left = left.ok();
      s.all_left = left.ok() && *left;
      s.taken_after = w.taken();
      co_await sleep_for(200ms);
      s.read = read->load();
      open->store(true);
      co_return s;
    });
    ASSERT_TRUE(seen.wrote);
    EXPECT_FALSE(seen.settled_while_stopped) << "settled while the peer had not everything";
    EXPECT_TRUE(seen.unsettled_while_stopped);
    EXPECT_TRUE(seen.unsent_while_stopped) << "what waits behind a closed window counted as gone out";
    EXPECT_FALSE(seen.left_while_stopped) << "what waits behind a closed window counted as gone out";
    EXPECT_EQ(seen.written, vl_transport::PIPE_CAPACITY) << "the channel counts what the application wrote";
    EXPECT_LT(seen.taken_while_stopped, seen.written) << "the peer counted as taking what it had not";
    EXPECT_LT(seen.took, STOP + 8s) << "a cancelled wait did not end";
    switch (c.then) {
      case Then::Reopen:
        EXPECT_TRUE(seen.settled);
        EXPECT_TRUE(seen.had_everything);
        EXPECT_FALSE(seen.unsettled_after);
        EXPECT_FALSE(seen.unsent_after);
        EXPECT_EQ(seen.read, vl_transport::PIPE_CAPACITY) << "settled before the peer had everything";
        EXPECT_TRUE(seen.all_left);
        EXPECT_EQ(seen.taken_after, seen.written) << "the peer's whole take is not what was written";
        break;
      case Then::Cancel:
        EXPECT_FALSE(seen.settled);
        EXPECT_TRUE(seen.unsettled_after);
        EXPECT_TRUE(seen.unsent_after);
        EXPECT_LT(seen.read, vl_transport::PIPE_CAPACITY);
        EXPECT_FALSE(seen.left) << "what still waits counted as gone out";
        EXPECT_LT(seen.taken_after, seen.written);
        break;
      case Then::Abort:
        EXPECT_TRUE(seen.settled) << "an aborted connection still held the wait";
        EXPECT_FALSE(seen.had_everything) << "an aborted connection counted as the peer having everything";
        EXPECT_FALSE(seen.unsettled_after) << "an aborted connection still owes its peer";
        EXPECT_FALSE(seen.unsent_after) << "an aborted connection still holds bytes for its peer";
        EXPECT_TRUE(seen.left) << "an aborted connection still held the wait";
        EXPECT_FALSE(seen.all_left) << "what an abort dropped counted as gone out";
        break;
    }
  }
}

}  // namespace
