#pragma once
// Runs one coroutine to its end on a multi-threaded run time, as the program does.
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <optional>

#include "vl_core/async/task.h"
#include <thread>
#include <vector>

namespace vl_test {

class Runtime {
 public:
  explicit Runtime(int threads = 2) : guard_(io_.get_executor()) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Runtime() {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  asio::io_context& io() { return io_; }

  // Blocks until the coroutine returns and gives its value.
  template <typename T>
  T run(asio::awaitable<T> a) {
    // Wrapped in optional: co_spawn needs a default-constructible result.
    auto wrapped = [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> {
      co_return co_await std::move(inner);
    };
    // On a strand, like every task of the program.
    return *asio::co_spawn(vl_core::async::fresh_strand(io_.get_executor()), wrapped(std::move(a)), asio::use_future)
                .get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

}  // namespace vl_test
