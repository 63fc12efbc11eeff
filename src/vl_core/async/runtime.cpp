#include "vl_core/async/runtime.h"

#include <asio/execution_context.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <optional>

#include "vl_core/async/tokens.h"

namespace vl_core::async {
namespace {

// How long a worker out of work goes on looking before it sleeps. A reply
// over the loopback, or from a task of another worker, comes within this
// time while the two ends are busy; sleeping and being woken for it would
// cost the sender a wake-up and the receiver the kernel's scheduling delay.
// An idle worker pays it once, after its last piece of work, and a worker
// whose waits have lately been longer does not pay it (`next_spin`).
constexpr std::chrono::nanoseconds SPIN = runtime_detail::MAX_SPIN;

// Marks an io_context as one worker of a run time.
class WorkerService final : public asio::execution_context::service {
 public:
  using key_type = WorkerService;
  static inline asio::execution_context::id id;
  explicit WorkerService(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}
  Runtime* runtime = nullptr;  // set before the worker starts
  // Connections whose sockets answer on this worker; shared with their
  // handles, which may outlive the worker at exit.
  std::shared_ptr<std::atomic<int>> connections = std::make_shared<std::atomic<int>>(0);

 private:
  void shutdown() override {}
};

}  // namespace

namespace runtime_detail {

std::chrono::nanoseconds next_spin(std::chrono::nanoseconds spin, std::chrono::nanoseconds idle) {
  if (idle <= MAX_SPIN) return std::min(MAX_SPIN, std::max(2 * spin, MIN_SPIN));
  spin /= 2;
  return spin < MIN_SPIN ? std::chrono::nanoseconds{0} : spin;
}

}  // namespace runtime_detail

// An io_context of one thread (no other thread to wake when work is queued)
// whose services the run time shuts down itself, so that every worker's
// pending operations are destroyed before any worker's memory is freed.
struct Runtime::Worker {
  class Context : public asio::io_context {
   public:
    Context() : asio::io_context(1) {}
    void shut_down() { shutdown(); }
  };

  explicit Worker(Runtime& rt) { asio::use_service<WorkerService>(ctx).runtime = &rt; }

  void start() {
    thread = std::thread([this] { run(); });
  }

  // Spins only as long as spinning has lately paid (`next_spin`).
  void run() {
    using Clock = std::chrono::steady_clock;
    auto busy_at = Clock::now();
    auto spin = SPIN;
    while (!ctx.stopped()) {
      if (ctx.poll() > 0) {
        busy_at = Clock::now();
        continue;
      }
      if (Clock::now() - busy_at < spin) continue;
      const auto slept_at = Clock::now();
      ctx.run_one();
      busy_at = Clock::now();
      spin = runtime_detail::next_spin(spin, busy_at - slept_at + spin);
    }
  }

  Context ctx;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard{ctx.get_executor()};
  std::thread thread;
};

Runtime::Runtime(unsigned threads) {
  if (threads == 0) threads = 1;
  for (unsigned i = 0; i < threads; ++i) workers_.push_back(std::make_unique<Worker>(*this));
  for (auto& w : workers_) w->start();
}

Runtime::~Runtime() {
  for (auto& w : workers_) {
    w->guard.reset();
    w->ctx.stop();
  }
  for (auto& w : workers_) w->thread.join();
  // A task of one worker may wait on a primitive made on another: every wait
  // of every worker is dropped first, while all of them still exist.
  for (auto& w : workers_) tokens_detail::close_waits(w->ctx);
  // Destroying what one worker still holds may queue work on another; the
  // second round destroys that.
  for (int round = 0; round < 2; ++round)
    for (auto& w : workers_) w->ctx.shut_down();
  workers_.clear();
}

asio::any_io_executor Runtime::executor() {
  const unsigned i = next_.fetch_add(1, std::memory_order_relaxed) % workers_.size();
  return workers_[i]->ctx.get_executor();
}

unsigned Runtime::threads() const { return static_cast<unsigned>(workers_.size()); }

bool is_worker(const asio::any_io_executor& ex) {
  return asio::has_service<WorkerService>(asio::query(ex, asio::execution::context));
}

Runtime::Worker* Runtime::fewest_connections(asio::execution_context& ctx, Runtime& rt, int below) {
  Runtime::Worker* best = nullptr;
  const size_t n = rt.workers_.size();
  const size_t start = rt.next_.fetch_add(1, std::memory_order_relaxed);
  for (size_t k = 0; k < n; ++k) {
    auto& w = *rt.workers_[(start + k) % n];
    if (&w.ctx == &ctx) continue;
    const int load = asio::use_service<WorkerService>(w.ctx).connections->load(std::memory_order_relaxed);
    if (load < below) {
      below = load;
      best = &w;
    }
  }
  return best;
}

asio::any_io_executor least_loaded(const asio::any_io_executor& ex) {
  auto& ctx = asio::query(ex, asio::execution::context);
  if (!asio::has_service<WorkerService>(ctx)) return static_cast<asio::io_context&>(ctx).get_executor();
  auto& own = asio::use_service<WorkerService>(ctx);
  // Another worker only when it is strictly freer than this one.
  Runtime::Worker* best = Runtime::fewest_connections(ctx, *own.runtime, own.connections->load(std::memory_order_relaxed));
  if (!best) return static_cast<asio::io_context&>(ctx).get_executor();
  return best->ctx.get_executor();
}

asio::any_io_executor other_worker(const asio::any_io_executor& ex) {
  auto& ctx = asio::query(ex, asio::execution::context);
  if (!asio::has_service<WorkerService>(ctx)) return static_cast<asio::io_context&>(ctx).get_executor();
  Runtime::Worker* best =
      Runtime::fewest_connections(ctx, *asio::use_service<WorkerService>(ctx).runtime, 1);
  if (!best) return static_cast<asio::io_context&>(ctx).get_executor();
  return best->ctx.get_executor();
}

std::shared_ptr<void> count_connection(const asio::any_io_executor& ex) {
  auto& ctx = asio::query(ex, asio::execution::context);
  if (!asio::has_service<WorkerService>(ctx)) return nullptr;
  auto count = asio::use_service<WorkerService>(ctx).connections;
  count->fetch_add(1, std::memory_order_relaxed);
  return std::shared_ptr<void>(count.get(), [count](void*) { count->fetch_sub(1, std::memory_order_relaxed); });
}

asio::any_io_executor next_worker(const asio::any_io_executor& ex) {
  auto& ctx = asio::query(ex, asio::execution::context);
  if (asio::has_service<WorkerService>(ctx)) return asio::use_service<WorkerService>(ctx).runtime->executor();
  return static_cast<asio::io_context&>(ctx).get_executor();
}

}  // namespace vl_core::async
