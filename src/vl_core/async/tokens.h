#pragma once
// A count of tokens that tasks wait for, safe from any thread: `give` hands a
// token to the longest waiting task or keeps it (up to a cap) for the next
// `take`. The wake-up and the semaphore are built on it.
//
// Parked waits belong to the run time, not to the tokens: when the io_context
// is destroyed its waits are dropped with it, and from then on giving,
// taking or dropping tokens made on it is a no-op rather than a touch of
// freed memory (tasks torn down at exit drop pipe ends and queues).
#include <asio/any_io_executor.hpp>
#include <asio/associated_allocator.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/this_coro.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_allocator.hpp>
#include <asio/error.hpp>
#include <asio/execution.hpp>
#include <asio/prefer.hpp>
#include <asio/recycling_allocator.hpp>
#include <asio/require.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>
#include <tuple>
#include <utility>

#include "vl_core/async/use.h"

namespace vl_core::async {

namespace tokens_detail {

struct Hub;

// One parked wait, its completion type-erased.
struct Waiter {
  enum class Act { complete, drop };
  using Fn = void (*)(Waiter*, Act, std::error_code);
  explicit Waiter(Fn f) : fn(f) {}
  // Resumes the waiting task with `ec` (never inline) and frees the waiter.
  void complete(std::error_code ec) { fn(this, Act::complete, ec); }
  // Frees the waiter and its task without resuming it.
  void drop() { fn(this, Act::drop, {}); }
  Fn fn;
  Waiter* next = nullptr;
  uint64_t id = 0;
};

struct Core : std::enable_shared_from_this<Core> {
  Core(std::shared_ptr<Hub> h, size_t initial, size_t cap);
  ~Core();
  // Queues `w`, or gives it a token / the end at once; the caller completes it when it returns a code.
  bool park(Waiter* w, std::error_code& now);
  // Takes out the waiter with `id` if it is still parked.
  Waiter* unpark(uint64_t id);

  std::mutex m;
  size_t count;
  const size_t cap;
  bool dead = false;  // the run time is gone: no more waits
  std::atomic<uint64_t> next_id{1};
  Waiter* head = nullptr;
  Waiter* tail = nullptr;
  // Links in the hub's list of live cores, guarded by the hub's lock.
  Core* hub_prev = nullptr;
  Core* hub_next = nullptr;
  const std::shared_ptr<Hub> hub;
};

// Hands a token to the longest waiting task, or keeps it (up to the cap).
void give(Core& c);

// The hub of the run time behind `ex`.
std::shared_ptr<Hub> hub_of(const asio::any_io_executor& ex);
// Drops every wait parked on primitives made on `ctx` and refuses new ones,
// as its destruction does; for a run time of several io_contexts, whose
// tasks may wait on each other's primitives.
void close_waits(asio::execution_context& ctx);

template <typename Handler>
class WaitOp final : public Waiter {
 public:
  WaitOp(Handler&& h)
      : Waiter(&WaitOp::act),
        handler_(std::move(h)),
        work_(asio::prefer(asio::get_associated_executor(handler_), asio::execution::outstanding_work.tracked)) {}

  static WaitOp* make(Handler&& h) {
    Alloc a(asio::get_associated_allocator(h));
    WaitOp* mem = std::allocator_traits<Alloc>::allocate(a, 1);
    return ::new (static_cast<void*>(mem)) WaitOp(std::move(h));
  }

 private:
  using Alloc = typename std::allocator_traits<asio::associated_allocator_t<Handler>>::template rebind_alloc<WaitOp>;
  using Work = std::decay_t<decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler>>(),
                                                  asio::execution::outstanding_work.tracked))>;

  static void act(Waiter* base, Act what, std::error_code ec) {
    auto* self = static_cast<WaitOp*>(base);
    // Out of the block first: it is recycled before the task resumes.
    Handler h(std::move(self->handler_));
    Work work(std::move(self->work_));
    Alloc a(asio::get_associated_allocator(h));
    self->~WaitOp();
    std::allocator_traits<Alloc>::deallocate(a, self, 1);
    if (what == Act::drop) return;
    auto alloc = asio::get_associated_allocator(h);
    // Resume the waiter after the current task on this worker thread rather
    // than waking a sleeping one.
    asio::execution::execute(
        asio::prefer(asio::require(work, asio::execution::blocking.never), asio::execution::relationship.continuation,
                     asio::execution::allocator(alloc)),
        [h = std::move(h), ec]() mutable {
          asio::get_associated_cancellation_slot(h).clear();
          std::move(h)(ec);
        });
  }

  Handler handler_;
  Work work_;
};

struct Cancel {
  std::weak_ptr<Core> core;
  uint64_t id;
  void operator()(asio::cancellation_type) const {
    auto c = core.lock();
    if (!c) return;
    if (Waiter* w = c->unpark(id)) w->complete(asio::error::operation_aborted);
  }
};

// Holds a plain pointer: the waiting task's Tokens outlives its wait, and an
// initiation's owning members are released twice when a frame parked in it is
// destroyed (seen with g++ 12 and this Asio).
struct Initiate {
  Core* core;
  template <typename Handler>
  void operator()(Handler&& h) const {
    auto slot = asio::get_associated_cancellation_slot(h);
    auto* w = WaitOp<std::decay_t<Handler>>::make(std::move(h));
    w->id = core->next_id.fetch_add(1, std::memory_order_relaxed);
    // Before the wait is visible: a give from another thread may complete it at once.
    if (slot.is_connected()) slot.template emplace<Cancel>(Cancel{core->weak_from_this(), w->id});
    std::error_code now;
    if (!core->park(w, now)) w->complete(now);
  }
};

}  // namespace tokens_detail

class Tokens {
 public:
  // Starts with `initial` tokens and keeps at most `cap` while nobody waits.
  Tokens(const asio::any_io_executor& ex, size_t initial, size_t cap);
  ~Tokens();  // waits still parked end with an error
  Tokens(const Tokens&) = delete;
  Tokens& operator=(const Tokens&) = delete;

  void give();
  bool try_take();
  // Ends with an error when the wait is cancelled or the run time is gone.
  //
  // A wait that is handed a token and cancelled before it resumes (it lost a
  // race: the other branch of `a || b`, or a time limit, ended first) gives
  // the token back: whoever races the wait throws its result away, so a token
  // kept here would be a queued item or a permit nobody ever takes.
  asio::awaitable<std::error_code> take() {
    if (try_take()) co_return std::error_code{};
    // The loser of such a race may resume after the tokens' owner is gone.
    std::shared_ptr<tokens_detail::Core> core = c_;
    // The wait's block comes from the thread's recycled ones, not the heap.
    auto token = asio::bind_allocator(asio::recycling_allocator<void>(), use_tuple);
    auto [ec] = co_await asio::async_initiate<decltype(token), void(std::error_code)>(
        tokens_detail::Initiate{core.get()}, token);
    if (!ec) {
      asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) {
        tokens_detail::give(*core);
        co_return asio::error::operation_aborted;
      }
    }
    co_return ec;
  }

 private:
  std::shared_ptr<tokens_detail::Core> c_;
};

}  // namespace vl_core::async
