#pragma once
// The program's one multi-threaded asynchronous run time.
#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <thread>
#include <vector>

namespace vlx_desk {

class Runtime {
 public:
  // One worker per logical processor.
  explicit Runtime(unsigned threads = std::thread::hardware_concurrency());
  // Stops the workers; every task still on the run time is dropped with it.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  asio::any_io_executor executor() { return io_.get_executor(); }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

}  // namespace vlx_desk
