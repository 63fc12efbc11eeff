#pragma once
// The program's run time: one io_context per worker thread, one worker per
// logical processor by default. A task runs on the worker it was started on,
// and so do the tasks it starts: a connection's record tasks, its job and
// its timers never wake another thread. An accepted connection goes to the
// worker with the fewest connections (`least_loaded`), the listener's own
// when that one is as free as any, so that a lone caller's connections stay
// on one warm thread and many callers' spread over the processors.
//
// A worker that runs out of work may keep looking for more for up to a couple
// of hundred microseconds before it sleeps in the kernel: the answer to a
// message a task has just sent often comes back within that time. It spins
// only out of a budget that its own recent spins earned (`SpinBudget`), so a
// worker whose waits are long, or that is idle, stops spinning within a couple
// of waits and a spin never costs more than the wake-ups it spared.
//
// Work that blocks its thread (a flush to the disk) runs on the run time's
// blocking-work threads (`run_blocking`), so the worker's other connections
// go on meanwhile.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "vl_core/async/oneshot.h"

namespace asio {
class execution_context;
class io_context;
}

namespace vl_core::async {

class Runtime {
 public:
  // `threads` workers (at least one) and `blocking` blocking-work threads
  // (at least one; by default as many as the workers, and four at least, so
  // that the flushes of several receivers wait on the disk side by side),
  // started at once.
  explicit Runtime(unsigned threads = std::thread::hardware_concurrency(), unsigned blocking = 0);
  // Stops the workers; every task still on the run time is dropped with it,
  // whichever worker it waited on.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The next worker in turn. Tasks started on it stay on its thread.
  asio::any_io_executor executor();
  unsigned threads() const;

 private:
  friend asio::any_io_executor least_loaded(const asio::any_io_executor& ex);
  friend asio::any_io_executor other_worker(const asio::any_io_executor& ex);
  friend std::optional<asio::any_io_executor> blocking_executor(const asio::any_io_executor& ex);
  struct Worker;
  struct Blocking;
  std::unique_ptr<Blocking> blocking_;
  // The worker with the fewest connections among the others of the run time
  // behind `own`, looked at from a turning start so that ties do not all fall
  // to the first; only one with fewer than `below` counts. Null when none does.
  static Worker* fewest_connections(asio::execution_context& own, Runtime& rt, int below);
  std::vector<std::unique_ptr<Worker>> workers_;
  std::atomic<unsigned> next_{0};
};

// Where a new connection should run: the next worker in turn of the run time
// that `ex` belongs to, or `ex`'s own io_context when it is not a worker's
// (a multi-threaded io_context of tests and tools).
asio::any_io_executor next_worker(const asio::any_io_executor& ex);

// The worker with the fewest connections of the run time that `ex` belongs
// to, `ex`'s own worker on a tie; `ex`'s own io_context when it is not a
// worker's.
asio::any_io_executor least_loaded(const asio::any_io_executor& ex);

// A worker other than `ex`'s own that holds no connection, for work that
// should run beside `ex`'s rather than after it; `ex`'s own io_context when
// every other worker is busy (work moved onto a busy worker would wait behind
// that worker's connections, and on two processors it would share one with the
// other end of the stream), when it is the only worker, or when it is not a
// worker's (a multi-threaded io_context runs work side by side anyway).
asio::any_io_executor other_worker(const asio::any_io_executor& ex);

// Counts a connection on the worker behind `ex` for as long as the returned
// handle lives; nothing when `ex` is not a worker's.
std::shared_ptr<void> count_connection(const asio::any_io_executor& ex);

// Where work that blocks its thread should run: the blocking-work threads of
// the run time that `ex` belongs to; none when `ex` is not a worker's (a
// multi-threaded io_context of tests and tools, where the work runs inline).
std::optional<asio::any_io_executor> blocking_executor(const asio::any_io_executor& ex);

namespace runtime_detail {
template <typename R>
asio::awaitable<std::optional<R>> answer_of(OneShotReceiver<R> rx) {
  co_return co_await rx.receive();
}
}  // namespace runtime_detail

// Runs `work` on the blocking-work threads of the run time behind `ex` (the
// calling task's executor) and gives its result to the task that awaits the
// returned awaitable; the worker goes on with its other tasks meanwhile.
// Outside a run time's workers `work` runs inline, at once. Nothing when the
// wait was cancelled or the run time ended first: `work` must therefore own
// everything it touches, since the caller may be gone before it ends (it
// still runs to its end). Not itself a coroutine, so the work is under way
// before the caller first waits. Make the lambda outside the calling
// coroutine: g++ 12 mangles captures of a lambda made inside one.
template <typename F>
asio::awaitable<std::optional<std::invoke_result_t<F&>>> run_blocking(const asio::any_io_executor& ex, F work) {
  using R = std::invoke_result_t<F&>;
  auto [tx, rx] = oneshot<R>(ex);
  if (const auto pool = blocking_executor(ex))
    asio::post(*pool, [work = std::move(work), tx = std::move(tx)]() mutable { tx.send(work()); });
  else
    tx.send(work());
  return runtime_detail::answer_of<R>(std::move(rx));
}

namespace runtime_detail {
// A worker out of work spins for at most `MAX_SPIN`, and only out of its
// budget. A wait that ends within `MAX_SPIN` (found by the spin, or so short
// a sleep that a spin would have found it) spared, or could have spared, one
// sleep and wake-up, worth `SPARED` to the answer's latency and the kernel's
// work; it earns that worth less the time a spin spends on it. (Measured on
// a small-file send: valued at 100 µs the spin cost a fifth of the files per
// second for an eighth of the CPU; at 200 µs it burnt more than the
// halving spin before it; at 150 µs it keeps the rate.) A spin that
// found nothing loses what it spent. The budget holds at most `MAX_BUDGET`,
// so that a worker falling idle after a busy exchange wastes at most that
// much before it sleeps for good. The round trips of a small file's exchange
// (request and answer, hello, offer, chunk and verdict), mostly answered well
// within `MAX_SPIN`, keep the budget; a wait for the disk, a worker with a
// single idle session and a bulk stream whose stages wait longer than
// `MAX_SPIN` on one another spend it within a couple of waits.
inline constexpr std::chrono::nanoseconds MAX_SPIN = std::chrono::microseconds(200);
inline constexpr std::chrono::nanoseconds SPARED = std::chrono::microseconds(150);
inline constexpr std::chrono::nanoseconds MAX_BUDGET = 2 * MAX_SPIN;

class SpinBudget {
 public:
  // How long to spin before the next sleep.
  std::chrono::nanoseconds limit() const { return std::min(budget_, MAX_SPIN); }
  // After a wait of `waited` (spin and sleep together) of which `spun` was
  // spent spinning.
  void waited(std::chrono::nanoseconds spun, std::chrono::nanoseconds waited);
  std::chrono::nanoseconds budget() const { return budget_; }

 private:
  std::chrono::nanoseconds budget_ = MAX_SPIN;
};
}  // namespace runtime_detail

// Whether the io_context behind `ex` is a worker of a `Runtime`: run by one
// thread only, so that its tasks need no strand.
bool is_worker(const asio::any_io_executor& ex);

}  // namespace vl_core::async
