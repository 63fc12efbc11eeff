#include "vl_transport/pace.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <algorithm>
#include <deque>
#include <mutex>
#include <exception>
#include <memory>

#include "vl_core/async/task.h"
#include "vl_core/async/use.h"
#include "vl_core/setting.h"

namespace vl_transport {
namespace {
vl_core::Setting<Pace> current_pace;

// What the task that runs `done` shares with the wait: both run on the
// same strand, so neither field needs a lock.
struct Watched {
  explicit Watched(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  asio::cancellation_signal cancel;
  bool finished = false;
};
}  // namespace

Pace pace() { return current_pace.get(); }

void set_pace(const Pace& p) { current_pace.set(p); }

asio::awaitable<bool> while_taking(const ByteWriter& w, asio::awaitable<void> done, Pace p) {
  using Clock = std::chrono::steady_clock;
  // A cancel from outside must not end this wait by throwing at its next
  // step: `done` may still be using what the caller is about to free. The
  // caller's own setting comes back at the end.
  const bool throws = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  const auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<Watched>(ex);
  asio::co_spawn(ex, std::move(done), asio::bind_cancellation_slot(st->cancel.slot(), [st](std::exception_ptr) {
                   st->finished = true;
                   st->timer.cancel();
                 }));
  // Looked at several times per window, so the end comes at most an eighth
  // of a window late, and at least every second.
  const auto period = std::clamp<Clock::duration>(p.window / 8, std::chrono::milliseconds(10), std::chrono::seconds(1));
  uint64_t mark = w.taken();
  auto since = Clock::now();
  bool keeping = true;
  while (!st->finished) {
    st->timer.expires_after(keeping ? period : std::chrono::milliseconds(10));
    auto [ec] = co_await st->timer.async_wait(vl_core::async::use_tuple);
    if (st->finished || !keeping) continue;
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      // Cancelled from outside: `done` is stopped with it, and this wait
      // goes on, uncancelled, until it has ended.
      keeping = false;
      co_await asio::this_coro::reset_cancellation_state();
      st->cancel.emit(asio::cancellation_type::all);
      continue;
    }
    (void)ec;  // the end of `done` cancels the timer
    const uint64_t now = w.taken();
    if (now - std::min(now, mark) >= p.bytes) {
      mark = now;
      since = Clock::now();
    } else if (Clock::now() - since >= p.window) {
      keeping = false;
      st->cancel.emit(asio::cancellation_type::all);
    }
  }
  co_await asio::this_coro::throw_if_cancelled(throws);
  co_return keeping;
}

struct UnsentBound::Shared {
  std::mutex m;
  ByteWriter* writer = nullptr;  // guarded by m; none once the bound has ended
};

namespace {

asio::awaitable<void> follow(std::shared_ptr<UnsentBound::Shared> s, size_t floor, std::chrono::milliseconds span) {
  using Clock = std::chrono::steady_clock;
  struct Look {
    Clock::time_point at;
    uint64_t taken;
  };
  std::deque<Look> looks;
  size_t set = 0;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    {
      std::lock_guard lk(s->m);
      if (!s->writer) co_return;
      const auto now = Clock::now();
      const uint64_t taken = s->writer->taken();
      looks.push_back({now, taken});
      // The newest look at least a span old is where the count starts;
      // until there is one, the first look.
      while (looks.size() > 1 && looks[1].at <= now - span) looks.pop_front();
      const uint64_t took = taken - std::min(taken, looks.front().taken);
      const size_t bound = std::max<size_t>(floor, size_t(std::min<uint64_t>(took, uint64_t{1} << 30)));
      if (bound != set) {
        s->writer->limit_unsent(bound);
        set = bound;
      }
    }
    timer.expires_after(span / 5);
    auto [ec] = co_await timer.async_wait(vl_core::async::use_tuple);
    (void)ec;
  }
}

}  // namespace

UnsentBound::UnsentBound(const asio::any_io_executor& ex, ByteWriter& w, size_t floor, std::chrono::milliseconds span)
    : shared_(std::make_shared<Shared>()) {
  shared_->writer = &w;
  vl_core::async::spawn(ex, follow(shared_, floor, span));
}

// The task sees the writer gone at its next look and ends.
UnsentBound::~UnsentBound() {
  std::lock_guard lk(shared_->m);
  shared_->writer = nullptr;
}

}  // namespace vl_transport
