#include "vl_core/async/task.h"

#include "vl_core/async/runtime.h"

#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include <cstdio>
#include <cstdlib>

namespace vl_core::async {

asio::any_io_executor fresh_strand(const asio::any_io_executor& ex) {
  // A strand of a strand would serialise the new task behind its parent, so
  // go back to the context. A worker of the run time has one thread: its
  // tasks never run at once, and a strand would only add a queue.
  auto& ctx = static_cast<asio::io_context&>(asio::query(ex, asio::execution::context));
  if (is_worker(ex)) return ctx.get_executor();
  return asio::make_strand(ctx);
}

void task_failed(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    std::fprintf(stderr, "task failed: %s\n", x.what());
  } catch (...) {
    std::fprintf(stderr, "task failed\n");
  }
  std::abort();
}

void spawn(const asio::any_io_executor& ex, asio::awaitable<void> task) {
  asio::co_spawn(fresh_strand(ex), std::move(task), [](std::exception_ptr e) {
    if (e) task_failed(e);
  });
}

}  // namespace vl_core::async
