#pragma once
// Runs one coroutine to completion on a multi-threaded io_context, the way the
// program runs its tasks, and stops whatever it left behind.
#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <exception>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "vl_core/async/task.h"

namespace vl_test {

template <typename T>
T run_async(std::function<asio::awaitable<T>(asio::any_io_executor)> body, int threads = 4) {
  asio::io_context ioc(threads);
  auto work = asio::make_work_guard(ioc);
  std::promise<T> done;
  auto fut = done.get_future();
  auto ex = ioc.get_executor();
  vl_core::async::spawn(ex, [](std::function<asio::awaitable<T>(asio::any_io_executor)> body,
                               asio::any_io_executor ex, std::promise<T>& done) -> asio::awaitable<void> {
    if constexpr (std::is_void_v<T>) {
      co_await body(ex);
      done.set_value();
    } else {
      done.set_value(co_await body(ex));
    }
  }(std::move(body), ex, done));
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back([&] { ioc.run(); });
  fut.wait();
  ioc.stop();
  for (auto& t : pool) t.join();
  return fut.get();
}

}  // namespace vl_test
