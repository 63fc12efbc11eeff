#pragma once
// The program's run time: one io_context per worker thread, one worker per
// logical processor by default. A task runs on the worker it was started on,
// and so do the tasks it starts: a connection's record tasks, its job and
// its timers never wake another thread. An accepted connection goes to the
// worker with the fewest connections (`least_loaded`), the listener's own
// when that one is as free as any, so that a lone caller's connections stay
// on one warm thread and many callers' spread over the processors.
//
// A worker that runs out of work keeps looking for more for up to a couple of
// hundred microseconds before it sleeps in the kernel: the answer to a message a
// task has just sent usually comes back within that time. It spins only
// while spinning pays, though: a bulk stream whose stages wait on one another
// for longer would burn a processor another stage, or another program, needs.
#include <asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace asio {
class execution_context;
class io_context;
}

namespace vl_core::async {

class Runtime {
 public:
  // `threads` workers (at least one), started at once.
  explicit Runtime(unsigned threads = std::thread::hardware_concurrency());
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
  struct Worker;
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

namespace runtime_detail {
// The longest a worker out of work looks for more before it sleeps, and the
// shortest spin worth starting. The round trips of a small file's exchange
// (request and answer, hello, offer, chunk and verdict) mostly take longer
// than 50 µs; a limit that short let each of them fall asleep and pay a
// wake-up on both sides.
inline constexpr std::chrono::nanoseconds MAX_SPIN = std::chrono::microseconds(200);
inline constexpr std::chrono::nanoseconds MIN_SPIN = std::chrono::microseconds(2);
// The spin before the next sleep, from the last `spin` and the `idle` time
// that spin and the sleep after it took together: a wait the spin's limit
// would have covered doubles it (from nothing to `MIN_SPIN`), a longer one
// halves it, and a spin below `MIN_SPIN` is dropped until a short wait earns
// it back.
std::chrono::nanoseconds next_spin(std::chrono::nanoseconds spin, std::chrono::nanoseconds idle);
}  // namespace runtime_detail

// Whether the io_context behind `ex` is a worker of a `Runtime`: run by one
// thread only, so that its tasks need no strand.
bool is_worker(const asio::any_io_executor& ex);

}  // namespace vl_core::async
