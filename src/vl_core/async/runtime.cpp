#include "vl_core/async/runtime.h"

#include <asio/execution_context.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <optional>

#include "vl_core/async/tokens.h"
#include "vl_core/threads.h"

namespace vl_core::async {
namespace {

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

void SpinBudget::waited(std::chrono::nanoseconds spun, std::chrono::nanoseconds waited) {
  // A wait within the limit spared a sleep and a wake-up, or would have with
  // a spin that long: earned back even while the budget is spent, so that an
  // exchange that speeds up again gets its spin back.
  if (waited <= MAX_SPIN)
    budget_ += SPARED - waited;
  else
    budget_ -= spun;
  budget_ = std::clamp(budget_, std::chrono::nanoseconds{0}, MAX_BUDGET);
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

  // Out of work, spins only as long as its budget allows (`SpinBudget`).
  void run() {
    using Clock = std::chrono::steady_clock;
    runtime_detail::SpinBudget spin;
    while (!ctx.stopped()) {
      if (ctx.poll() > 0) continue;
      const auto idle_at = Clock::now();
      const auto limit = spin.limit();
      bool found = false;
      auto now = idle_at;
      while (now - idle_at < limit && !ctx.stopped()) {
        if (ctx.poll() > 0) {
          found = true;
          break;
        }
        now = Clock::now();
      }
      if (!found) ctx.run_one();
      // The work found is done by now; the wait ended when it came.
      const auto spun = now - idle_at;
      spin.waited(spun, found ? spun : Clock::now() - idle_at);
    }
  }

  Context ctx;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard{ctx.get_executor()};
  std::thread thread;
};

// Threads for work that blocks (a flush to the disk), sharing one queue. They
// sleep while there is none; a job runs to its end even when the run time
// ends meanwhile.
struct Runtime::Blocking {
  explicit Blocking(unsigned n) {
    for (unsigned i = 0; i < n; ++i)
      if (auto t = vl_core::start_thread("blocking-work", [this] { ctx.run(); }); t.ok())
        threads.push_back(std::move(*t));
  }
  void join() {
    guard.reset();
    for (auto& t : threads) t.join();
    threads.clear();
  }
  asio::io_context ctx;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard{ctx.get_executor()};
  std::vector<std::thread> threads;
};

Runtime::Runtime(unsigned threads, unsigned blocking) {
  if (threads == 0) threads = 1;
  for (unsigned i = 0; i < threads; ++i) workers_.push_back(std::make_unique<Worker>(*this));
  blocking_ = std::make_unique<Blocking>(blocking ? blocking : std::max(4u, threads));
  for (auto& w : workers_) w->start();
}

Runtime::~Runtime() {
  for (auto& w : workers_) {
    w->guard.reset();
    w->ctx.stop();
  }
  for (auto& w : workers_) w->thread.join();
  // A blocking job owns what it touches, but its answer is queued on a
  // worker: every job ends before the workers' queues are destroyed.
  blocking_->join();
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

std::optional<asio::any_io_executor> blocking_executor(const asio::any_io_executor& ex) {
  auto& ctx = asio::query(ex, asio::execution::context);
  if (!asio::has_service<WorkerService>(ctx)) return std::nullopt;
  auto& blocking = *asio::use_service<WorkerService>(ctx).runtime->blocking_;
  if (blocking.threads.empty()) return std::nullopt;
  return asio::any_io_executor(blocking.ctx.get_executor());
}

asio::any_io_executor next_worker(const asio::any_io_executor& ex) {
  auto& ctx = asio::query(ex, asio::execution::context);
  if (asio::has_service<WorkerService>(ctx)) return asio::use_service<WorkerService>(ctx).runtime->executor();
  return static_cast<asio::io_context&>(ctx).get_executor();
}

}  // namespace vl_core::async
