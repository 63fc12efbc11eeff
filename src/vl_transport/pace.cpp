#include "vl_transport/pace.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <algorithm>
#include <deque>
#include <mutex>
#include <memory>

#include "vl_core/async/task.h"
#include "vl_core/async/use.h"

namespace vl_transport {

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
